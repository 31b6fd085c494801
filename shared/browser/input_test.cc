#include "shared/browser/input.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace browser::input {
namespace {

using Value = nlohmann::json;
using devtools_peer::Peer;

class InputTest : public runtime::testing::RuntimeTest {
 protected:
  cdp::Session session() {
    auto c = run(cdp::Connection::connect(peer_.url()));
    EXPECT_TRUE(c) << c.error_text();
    return cdp::Session{"T1", "S1", std::move(c).value()};
  }
  // The commands the peer received, as method and params.
  std::vector<Value> sent() {
    std::vector<Value> out;
    for (const auto& f : peer_.received()) {
      auto v = Value::parse(f);
      EXPECT_EQ(v["sessionId"], "S1");
      out.push_back(Value{{"method", v["method"]}, {"params", v["params"]}});
    }
    return out;
  }
  void TearDown() override { EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.open_connections() == 0; })); }
  Peer peer_;
};

TEST_F(InputTest, ClickSendsMovePressReleaseWithTheMask) {
  {
    auto s = session();
    auto r = run(click(s, Click{.x = 10.5, .y = 20, .button = "right", .modifiers = {"ControlOrMeta", "Shift", "Hyper"}, .double_click = false}));
    ASSERT_TRUE(r) << r.error_text();
  }
  EXPECT_EQ(sent(), Value::parse(R"([
    {"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":10.5,"y":20.0,"button":"none","modifiers":10}},
    {"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":10.5,"y":20.0,"button":"right","clickCount":1,"modifiers":10}},
    {"method":"Input.dispatchMouseEvent","params":{"type":"mouseReleased","x":10.5,"y":20.0,"button":"right","clickCount":1,"modifiers":10}}
  ])"));
}

TEST_F(InputTest, DoubleClickIsOnePairWithCountTwo) {
  {
    auto s = session();
    ASSERT_TRUE(run(click(s, Click{.x = 1, .y = std::numeric_limits<double>::infinity(), .button = "left", .modifiers = {}, .double_click = true})));
  }
  auto got = sent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["params"]["clickCount"], 2);
  EXPECT_EQ(got[2]["params"]["clickCount"], 2);
  EXPECT_EQ(got[0]["params"]["y"], nullptr);
  EXPECT_EQ(got[1]["params"]["button"], "left");
}

TEST_F(InputTest, FailedMoveEndsTheClick) {
  peer_.on("Input.dispatchMouseEvent", [](const Value& c) { return Peer::error(c, "No target"); });
  {
    auto s = session();
    auto r = run(click(s, Click{.x = 1, .y = 2, .button = "left", .modifiers = {}, .double_click = false}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error_text().find("No target"), std::string::npos) << r.error_text();
  }
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(InputTest, HoverIsOneMoveWithNoButton) {
  {
    auto s = session();
    ASSERT_TRUE(run(hover(s, Point{3, 4.5})));
  }
  EXPECT_EQ(sent(), Value::parse(R"([
    {"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":3.0,"y":4.5,"button":"none"}}
  ])"));
}

// The end is found only once the button is down; a failed search leaves the button pressed.
TEST_F(InputTest, DragPressesThenFindsTheEndAndReleasesThere) {
  struct Case {
    bool end_found;
    std::size_t events;
  } cases[] = {{true, 5}, {false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_found);
    Peer peer;
    std::size_t sent_when_asked = 0;
    auto find_end = [&]() -> runtime::Awaitable<kit::Result<Point>> {
      sent_when_asked = peer.received().size();
      if (!c.end_found) co_return kit::error("the end is gone");
      co_return Point{7, 8};
    };
    kit::Status dragged;
    {
      auto connection = run(cdp::Connection::connect(peer.url()));
      ASSERT_TRUE(connection) << connection.error_text();
      dragged = run(drag(cdp::Session{"T1", "S1", *connection}, Point{1, 2}, find_end()));
    }
    EXPECT_EQ(bool(dragged), c.end_found);
    EXPECT_EQ(sent_when_asked, 2u);
    std::vector<Value> got;
    for (const auto& f : peer.received()) got.push_back(Value::parse(f)["params"]);
    ASSERT_EQ(got.size(), c.events);
    EXPECT_EQ(got[0], Value::parse(R"({"type":"mouseMoved","x":1.0,"y":2.0,"button":"none","clickCount":1})"));
    EXPECT_EQ(got[1], Value::parse(R"({"type":"mousePressed","x":1.0,"y":2.0,"button":"left","clickCount":1})"));
    if (c.end_found) {
      EXPECT_EQ(got[2], Value::parse(R"({"type":"mouseMoved","x":7.0,"y":8.0,"button":"left","clickCount":1})"));
      EXPECT_EQ(got[3], got[2]);
      EXPECT_EQ(got[4], Value::parse(R"({"type":"mouseReleased","x":7.0,"y":8.0,"button":"left","clickCount":1})"));
    }
    EXPECT_TRUE(runtime::testing::eventually([&] { return peer.open_connections() == 0; }));
  }
}

TEST_F(InputTest, DropSendsThreeDragEventsCarryingTheFilesAndData) {
  {
    auto s = session();
    ASSERT_TRUE(run(drop(s, Point{5, 6}, {"/tmp/a.txt"}, {{"text/plain", "hi"}})));
  }
  const Value carried = Value::parse(
      R"({"items":[{"mimeType":"text/plain","data":"hi"}],"dragOperationsMask":7,"files":["/tmp/a.txt"]})");
  std::vector<Value> got = sent();
  ASSERT_EQ(got.size(), 3u);
  const char* types[] = {"dragEnter", "dragOver", "drop"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["method"], "Input.dispatchDragEvent");
    EXPECT_EQ(got[i]["params"], (Value{{"type", types[i]}, {"x", 5.0}, {"y", 6.0}, {"data", carried}}));
  }
}

TEST(MouseEventTest, HasNoModifiers) {
  EXPECT_EQ(mouse_event("mouseMoved", 10, 20, "none"),
            Value::parse(R"({"type":"mouseMoved","x":10.0,"y":20.0,"button":"none","clickCount":1})"));
}

TEST_F(InputTest, InsertTextSendsTheTextUnchanged) {
  {
    auto s = session();
    ASSERT_TRUE(run(insert_text(s, "")));
    ASSERT_TRUE(run(insert_text(s, "h\xc3\xa9 \n")));
  }
  EXPECT_EQ(sent(), Value::parse(R"([{"method":"Input.insertText","params":{"text":""}},
    {"method":"Input.insertText","params":{"text":"hé \n"}}])"));
}

TEST_F(InputTest, PressSendsEveryEventInOrder) {
  {
    auto s = session();
    ASSERT_TRUE(run(press(s, "Control+Shift+T")));
  }
  auto got = sent();
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> seen;
  for (const auto& g : got) {
    EXPECT_EQ(g["method"], "Input.dispatchKeyEvent");
    seen.push_back(g["params"]["type"].get<std::string>() + " " + g["params"]["key"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"rawKeyDown Control", "rawKeyDown Shift", "rawKeyDown T", "keyUp T",
                                            "keyUp Shift", "keyUp Control"}));
}

TEST_F(InputTest, PressWithAnInvalidTokenSendsNothing) {
  {
    auto s = session();
    for (const char* text : {"Control+Foo", "control+a", "Shift+Control+é"}) EXPECT_FALSE(run(press(s, text))) << text;
    // A command after them proves that the peer has seen everything sent before.
    ASSERT_TRUE(run(s.send("Sync", Value::object())));
  }
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "Sync");
}

TEST_F(InputTest, PressStopsAtTheFirstRefusal) {
  int n = 0;
  peer_.on("Input.dispatchKeyEvent", [&n](const Value& c) {
    return ++n == 2 ? Peer::error(c, "refused") : Peer::result(c);
  });
  {
    auto s = session();
    auto r = run(press(s, "Control+a"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error_text().find("refused"), std::string::npos) << r.error_text();
  }
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace browser::input
