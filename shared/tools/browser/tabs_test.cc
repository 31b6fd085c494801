// The tabs action on the real browser: listing, opening (with and without an address, reusing a tab already on
// it, an address that does not load), selecting and closing tabs, and the refusals.
#include "shared/tools/browser/tabs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tools/browser/testing/tool_fixture.h"

namespace tools::browser {
namespace {

using Value = nlohmann::json;

class TabsTest : public testing::ToolTest {
 protected:
  ToolOutcome tabs(Value args) {
    args["action"] = "tabs";
    args["conversation"] = 7;
    return call(std::move(args));
  }
  // The listing as "title@current" per tab ("*" marks the current one), or the failure's message.
  std::string shape(const ToolOutcome& out) {
    if (!out.ok) return std::string(out.kind) + ": " + out.message;
    std::string s;
    int i = 0;
    for (const Value& t : (*out.content)["tabs"]) {
      EXPECT_EQ(t["index"], i++);
      s += t["title"].get<std::string>() + (t["current"].get<bool>() ? "*" : "") + " ";
    }
    return s;
  }
};

TEST_F(TabsTest, OpenSelectAndCloseTabs) {
  ToolOutcome none = tabs({{"operation", "list"}});
  ASSERT_TRUE(none.ok) << none.message;
  EXPECT_EQ(*none.content, Value::parse(R"j({"tabs":[]})j"));

  EXPECT_EQ(shape(tabs({{"operation", "new"}, {"url", page("/one.html")}})), "One* ");
  ToolOutcome two = tabs({{"operation", " new\n"}, {"url", "  " + page("/two.html") + " "}});
  EXPECT_EQ(shape(two), "One Two* ");
  EXPECT_EQ((*two.content)["tabs"][1], Value({{"index", 1}, {"current", true}, {"title", "Two"},
                                              {"url", page("/two.html")}}));

  // The address already open (apart from a trailing slash) becomes current instead of opening again.
  ToolOutcome again = tabs({{"operation", "new"}, {"url", page("/one.html") + "/"}});
  EXPECT_EQ(shape(again), "One* Two ");
  EXPECT_EQ((*again.content)["note"],
            "that address was already open, so that tab is now the current one rather than a second copy of it.");

  EXPECT_EQ(shape(tabs({{"operation", "select"}, {"tab", 1}})), "One Two* ");
  EXPECT_EQ(shape(tabs({{"operation", "select"}, {"tab", 2}})), "failed: there is no tab 2: 2 open, numbered from 0");
  EXPECT_EQ(shape(tabs({{"operation", "list"}})), "One Two* ");

  // The next page action runs on the current tab.
  ToolOutcome title = call({{"action", "exec_js"}, {"conversation", 7}, {"script", "return document.title;"}});
  ASSERT_TRUE(title.ok) << title.message;
  EXPECT_EQ((*title.content)["js_result"], "Two");

  EXPECT_EQ(shape(tabs({{"operation", "new"}})), "One Two about:blank* ");
  EXPECT_EQ(shape(tabs({{"operation", "close"}, {"tab", 0}})), "Two about:blank* ");
  EXPECT_EQ(shape(tabs({{"operation", "close"}})), "Two* ");
  EXPECT_EQ(shape(tabs({{"operation", "close"}})), "");
  EXPECT_EQ(shape(tabs({{"operation", "list"}})), "");
  EXPECT_EQ(shape(tabs({{"operation", "close"}})), "failed: there are no tabs open");
  EXPECT_EQ(shape(tabs({{"operation", "select"}, {"tab", 0}})), "failed: there are no tabs open");
  // Other conversations see none of it.
  ToolOutcome other = call({{"action", "tabs"}, {"operation", "list"}});
  EXPECT_EQ(*other.content, Value::parse(R"j({"tabs":[]})j"));
}

TEST_F(TabsTest, AddressThatDoesNotLoadLeavesTheNewTabCurrent) {
  ASSERT_TRUE(tabs({{"operation", "new"}, {"url", page("/one.html")}}).ok);
  std::string dead = "http://127.0.0.1:" + std::to_string(::browser::testing::closed_port()) + "/";
  ToolOutcome out = tabs({{"operation", "new"}, {"url", dead}});
  EXPECT_EQ(out.kind, kind_failed);
  EXPECT_NE(out.message.find("could not be loaded"), std::string::npos) << out.message;
  ToolOutcome listed = tabs({{"operation", "list"}});
  ASSERT_EQ((*listed.content)["tabs"].size(), 2u);
  EXPECT_EQ((*listed.content)["tabs"][1]["current"], true);
}

TEST_F(TabsTest, NewTabClearsAVanishedPage) {
  browser().registry().mark_gone(7, ::browser::live::GoneReason::closed_to_make_room);
  ASSERT_TRUE(tabs({{"operation", "new"}}).ok);
  ToolOutcome out = call({{"action", "exec_js"}, {"conversation", 7}, {"script", "return 1;"}});
  EXPECT_TRUE(out.ok) << out.message;
}

TEST_F(TabsTest, NoNewTabWhenEveryTabIsBusy) {
  ASSERT_TRUE(call({{"action", "tabs"}, {"conversation", 9}, {"operation", "new"}}).ok);
  ::browser::live::PageHandle tab = browser().tabs(9).pages.at(0);
  // Ten tabs held by calls of another conversation (the same tab entered again stands in for the others).
  std::vector<::browser::live::PageLease> held;
  held.push_back(*browser().registry().lease(9, 0));
  for (int i = 1; i < 10; ++i) held.push_back(*browser().registry().enter_page(9, tab, true));
  ToolOutcome out = tabs({{"operation", "new"}, {"url", page("/one.html")}});
  EXPECT_EQ(out.kind, kind_failed);
  EXPECT_TRUE(out.message.starts_with("all 10 browser tabs are in use by other work right now.")) << out.message;
  held.clear();
  EXPECT_EQ(shape(tabs({{"operation", "list"}})), "");
  // Nine of the ten are the same tab: the browser refuses the second and later closings, which ends them too.
}

TEST_F(TabsTest, Refusals) {
  const struct {
    Value args;
    std::string answer;
  } cases[] = {
      {Value::object(), "bad_arguments: no operation, so there is nothing to do. They are list, new, close, select."},
      {{{"operation", "  "}},
       "bad_arguments: no operation, so there is nothing to do. They are list, new, close, select."},
      {{{"operation", "LIST"}},
       "bad_arguments: \"LIST\" is not one of the tab operations. They are list, new, close, select."},
      {{{"operation", 5}}, "bad_arguments: the arguments are not the shape this tool takes"},
      {{{"operation", nullptr}}, "bad_arguments: the arguments are not the shape this tool takes"},
      {{{"operation", "select"}, {"tab", -1}}, "bad_arguments: the arguments are not the shape this tool takes"},
      {{{"operation", "select"}, {"tab", 1.5}}, "bad_arguments: the arguments are not the shape this tool takes"},
      {{{"operation", "new"}, {"url", 3}}, "bad_arguments: the arguments are not the shape this tool takes"},
      {{{"operation", "select"}, {"tab", nullptr}}, "bad_arguments: Tab index is required"},
      {{{"operation", "select"}}, "bad_arguments: Tab index is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(shape(tabs(c.args)), c.answer);
  }
}

}  // namespace
}  // namespace tools::browser
