#include "shared/tools/browser/console.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "shared/browser/live_browser.h"
#include "shared/browser/record.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "shared/tools/browser/frame.h"
#include "tests/temp_dir.h"

namespace tools::browser {
namespace {

using Value = nlohmann::json;
using devtools_peer::Peer;

TEST(HiddenStaticTest, OnlySuccessfulNonScriptedRequestsHide) {
  const struct {
    const char* type;
    std::optional<std::int64_t> status;
    std::optional<std::string> failed;
    bool hidden;
  } cases[] = {
      {"Document", 200, std::nullopt, true},
      {"Image", 304, std::nullopt, true},
      {"Stylesheet", 399, std::nullopt, true},
      {"Image", 404, std::nullopt, false},
      {"Script", 200, "net::ERR_FAILED", false},
      {"Script", std::nullopt, std::nullopt, false},
      {"XHR", 200, std::nullopt, false},
      {"xhr", 200, std::nullopt, false},
      {"Fetch", 200, std::nullopt, false},
      {"FETCH", 200, std::nullopt, false},
      {"Fetcher", 200, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.status.value_or(-1)));
    ::browser::live::RecordedRequest q;
    q.type = c.type;
    q.status = c.status;
    q.failed = c.failed;
    EXPECT_EQ(hidden_static(q), c.hidden);
  }
}

TEST(HiddenStaticTest, NoteSaysItOrThem) {
  EXPECT_EQ(hidden_note(1), "1 static request not shown; pass static: true to see it.");
  EXPECT_EQ(hidden_note(3), "3 static requests not shown; pass static: true to see them.");
}

TEST(RequestSummaryTest, SevenKeysWithNullsForWhatIsMissing) {
  ::browser::live::RecordedRequest q;
  q.index = 4;
  q.method = "GET";
  q.url = "http://x.test/a";
  q.type = "Fetch";
  EXPECT_EQ(request_summary(q), Value::parse(R"j({"index":4,"method":"GET","url":"http://x.test/a","type":"Fetch",
                                                 "status":null,"statusText":"","failed":null})j"));
  q.status = 404;
  q.statusText = "Not Found";
  q.failed = "net::ERR_ABORTED";
  EXPECT_EQ(request_summary(q), Value::parse(R"j({"index":4,"method":"GET","url":"http://x.test/a","type":"Fetch",
                                  "status":404,"statusText":"Not Found","failed":"net::ERR_ABORTED"})j"));
}

// The three actions on a tab whose record the test fills, with the stand-in DevTools endpoint answering the body.
class ConsoleActionsTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    peer_.on("Network.getResponseBody", [](const Value& c) {
      const std::string id = c["params"]["requestId"];
      if (id == "R-text") return Peer::result(c, {{"body", "{\"a\":1}"}, {"base64Encoded", false}});
      if (id == "R-image") return Peer::result(c, {{"body", "iVBORw0K"}, {"base64Encoded", true}});
      if (id == "R-odd") return Peer::result(c, {{"body", 5}});
      return Peer::error(c, "No resource with given identifier found");
    });
    auto c = run(::browser::cdp::Connection::connect(peer_.url()));
    ASSERT_TRUE(c) << c.error_text();
    handle_.emplace(::browser::live::PageHandle{::browser::cdp::Session{"T", "S", *c}, std::make_shared<::browser::live::PageState>(),
                               std::make_shared<::browser::live::RestoreSlot>()});
    browser_ = std::make_unique<::browser::live::Browser>(ex(), data_.path(), ::browser::live::BrowserSource{});
  }
  void TearDown() override {
    handle_.reset();
    browser_.reset();
    // The connection's socket task ends once its last handle is gone: wait for it, so none outlives the test.
    EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.open_connections() == 0; }));
  }

  ToolOutcome call(const std::string& action, Value args) {
    std::optional<::browser::live::PageLease> lease = browser_->registry().enter_page(1, *handle_, true);
    ActionCall c{std::move(args), *lease, action, 1, *browser_};
    return run(act(c));
  }
  void line(const std::string& level, const std::string& text) {
    handle_->state->with_record([&](::browser::live::PageRecord& r) { ::browser::record::push_line(r, {"log", text, "", level, 0}); });
  }
  void request(std::uint64_t index, std::string type, std::optional<std::int64_t> status, std::string id = "") {
    handle_->state->with_record([&](::browser::live::PageRecord& r) {
      ::browser::live::RecordedRequest q;
      q.index = index;
      q.document = r.document;
      q.requestId = std::move(id);
      q.method = "GET";
      q.url = "http://x.test/" + std::to_string(index) + (type == "Fetch" ? "/api/" : "/");
      q.type = std::move(type);
      q.status = status;
      q.requestHeaders = Value{{"Accept", "*/*"}};
      r.requests.push_back(std::move(q));
    });
  }
  void new_document() { handle_->state->with_record([](::browser::live::PageRecord& r) { ++r.document; }); }
  std::string texts(const ToolOutcome& out) {
    std::string s;
    for (const Value& m : (*out.content)["messages"]) s += m["text"].get<std::string>() + ",";
    return s;
  }

  Peer peer_;
  tests::TempDir data_;
  std::unique_ptr<::browser::live::Browser> browser_;
  std::optional<::browser::live::PageHandle> handle_;
};

TEST_F(ConsoleActionsTest, LevelsFilterTheCurrentDocumentsLines) {
  line("info", "old");
  new_document();
  line("debug", "d");
  line("info", "i");
  line("error", "e");
  line("warning", "w");
  line("verbose", "v");
  const struct {
    Value args;
    const char* texts;
  } cases[] = {
      {Value::object(), "i,e,w,v,"},
      {{{"level", "debug"}}, "d,i,e,w,v,"},
      {{{"level", "warning"}}, "e,w,"},
      {{{"level", "error"}}, "e,"},
      {{{"level", nullptr}}, "i,e,w,v,"},
      {{{"level", "info"}, {"all", true}}, "old,i,e,w,v,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolOutcome out = call("console_messages", c.args);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(texts(out), c.texts);
  }
  ToolOutcome out = call("console_messages", Value::object());
  EXPECT_EQ((*out.content)["level"], "info");
  EXPECT_EQ((*out.content)["messages"][0], Value::parse(R"j({"level":"info","type":"log","text":"i","at":""})j"));
  EXPECT_FALSE(out.content->contains("dropped"));
}

TEST_F(ConsoleActionsTest, UnknownLevelsAndShapes) {
  const std::string levels = " is not a level. They are error, warning, info, debug.";
  const struct {
    Value args;
    std::string message;
  } cases[] = {
      {{{"level", "Error"}}, "\"Error\"" + levels},
      {{{"level", ""}}, "\"\"" + levels},
      {{{"level", " info"}}, "\" info\"" + levels},
      {{{"level", 3}}, "the arguments are not the shape this tool takes"},
      {{{"all", "yes"}}, "the arguments are not the shape this tool takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolOutcome out = call("console_messages", c.args);
    EXPECT_EQ(out.kind, kind_bad_arguments);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(ConsoleActionsTest, DroppedAndMissedAreNoted) {
  for (std::size_t i = 0; i < ::browser::record::kMaxLines + 2; ++i) line("info", "x");
  handle_->state->with_record([](::browser::live::PageRecord& r) { r.missed = 3; });
  ToolOutcome out = call("console_messages", Value::object());
  ASSERT_TRUE(out.ok);
  EXPECT_EQ((*out.content)["messages"].size(), ::browser::record::kMaxLines);
  EXPECT_EQ((*out.content)["dropped"], "2 older console lines were dropped to stay within what a page keeps");
  EXPECT_EQ((*out.content)["incomplete"], "the recorder fell 3 events behind the browser, so something may be missing");
}

TEST_F(ConsoleActionsTest, RequestsHideStaticOnesUnlessAsked) {
  request(1, "Document", 200);
  new_document();
  request(2, "Document", 200);
  request(3, "Image", 200);
  request(4, "Fetch", 200);
  request(5, "Image", 404);
  request(6, "Script", std::nullopt);
  auto indexes = [](const ToolOutcome& out) {
    std::string s;
    for (const Value& q : (*out.content)["requests"]) s += std::to_string(q["index"].get<int>()) + ",";
    return s;
  };
  ToolOutcome plain = call("network_requests", Value::object());
  ASSERT_TRUE(plain.ok) << plain.message;
  EXPECT_EQ(indexes(plain), "4,5,6,");
  EXPECT_EQ((*plain.content)["hidden_static"], 2);
  EXPECT_EQ((*plain.content)["note"], "2 static requests not shown; pass static: true to see them.");

  ToolOutcome all = call("network_requests", {{"static", true}});
  EXPECT_EQ(indexes(all), "2,3,4,5,6,");
  EXPECT_FALSE(all.content->contains("hidden_static"));
  EXPECT_FALSE(all.content->contains("note"));

  // The filter skips without counting; hidden ones are counted whether or not they match.
  ToolOutcome filtered = call("network_requests", {{"filter", "api/"}});
  EXPECT_EQ(indexes(filtered), "4,");
  EXPECT_EQ((*filtered.content)["hidden_static"], 2);
  EXPECT_EQ(indexes(call("network_requests", {{"filter", ""}})), "4,5,6,");
  EXPECT_EQ(indexes(call("network_requests", {{"filter", "^http://x\\.test/[56]/$"}})), "5,6,");
  ToolOutcome none = call("network_requests", {{"filter", "^matches nothing$"}});
  EXPECT_EQ((*none.content)["requests"], Value::array());
  EXPECT_EQ((*none.content)["hidden_static"], 2);

  ToolOutcome bad = call("network_requests", {{"filter", "("}});
  EXPECT_EQ(bad.kind, kind_bad_arguments);
  EXPECT_TRUE(bad.message.starts_with("( is not a usable regular expression: ")) << bad.message;
  EXPECT_GT(bad.message.size(), std::string("( is not a usable regular expression: ").size());
  EXPECT_EQ(call("network_requests", {{"static", "true"}}).message, "the arguments are not the shape this tool takes");
}

TEST_F(ConsoleActionsTest, OneHiddenRequestIsIt) {
  request(1, "Document", 200);
  ToolOutcome out = call("network_requests", Value::object());
  EXPECT_EQ((*out.content)["requests"], Value::array());
  EXPECT_EQ((*out.content)["note"], "1 static request not shown; pass static: true to see it.");
}

TEST_F(ConsoleActionsTest, OneRequestWholeAndByPart) {
  request(1, "Document", 200, "R-gone");
  new_document();
  request(2, "Fetch", 200, "R-text");
  request(3, "Image", 200, "R-image");
  request(4, "Other", 200, "R-odd");
  handle_->state->with_record([](::browser::live::PageRecord& r) {
    r.requests[1].postData = "q=1";
    r.requests[1].mimeType = "application/json";
    r.requests[1].responseHeaders = Value{{"Content-Type", "application/json"}};
  });
  ToolOutcome whole = call("network_request", {{"index", 2}});
  ASSERT_TRUE(whole.ok) << whole.message;
  EXPECT_EQ(*whole.content, Value::parse(R"j({"index":2,"method":"GET","url":"http://x.test/2/api/","type":"Fetch",
      "status":200,"statusText":"","mimeType":"application/json","failed":null,
      "requestHeaders":{"Accept":"*/*"},"responseHeaders":{"Content-Type":"application/json"},
      "requestBody":"q=1","responseBody":"{\"a\":1}"})j"));

  const struct {
    Value args;
    Value content;
  } parts[] = {
      {{{"index", 2}, {"part", "request-headers"}}, {{"headers", {{"Accept", "*/*"}}}}},
      {{{"index", 2}, {"part", "request-body"}}, {{"body", "q=1"}}},
      {{{"index", 3}, {"part", "request-body"}}, {{"body", nullptr}}},
      {{{"index", 2}, {"part", "response-headers"}}, {{"headers", {{"Content-Type", "application/json"}}}}},
      {{{"index", 2}, {"part", "response-body"}}, {{"body", "{\"a\":1}"}}},
      {{{"index", 3}, {"part", "response-body"}}, {{"body", {{"base64", "iVBORw0K"}}}}},
      {{{"index", 4}, {"part", "response-body"}}, {{"body", ""}}},
      // An earlier document's request is still answered; its body is no longer held.
      {{{"index", 1}, {"part", "response-body"}},
       {{"body", {{"unavailable", "No resource with given identifier found"}}}}},
  };
  for (const auto& c : parts) {
    SCOPED_TRACE(c.args.dump());
    ToolOutcome out = call("network_request", c.args);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(*out.content, c.content);
  }
  EXPECT_EQ((*call("network_request", {{"index", 2}, {"part", nullptr}}).content).size(), 12u);
  EXPECT_EQ((*call("network_request", {{"index", 2}, {"part", ""}}).content).size(), 12u);
}

TEST_F(ConsoleActionsTest, RequestRefusals) {
  const std::string parts = " is not a part of a request. They are request-headers, request-body, response-headers, "
                            "response-body.";
  const struct {
    Value args;
    std::string message;
  } cases[] = {
      {Value::object(), "no index. Use the number from network_requests to say which one."},
      {{{"part", "nope"}}, "no index. Use the number from network_requests to say which one."},
      {{{"index", nullptr}}, "no index. Use the number from network_requests to say which one."},
      {{{"index", 99}, {"part", "Response-Body"}}, "\"Response-Body\"" + parts},
      {{{"index", 99}}, "there is no request 99. Use network_requests to see which numbers there are."},
      {{{"index", -1}}, "the arguments are not the shape this tool takes"},
      {{{"index", 1.5}}, "the arguments are not the shape this tool takes"},
      {{{"index", "1"}}, "the arguments are not the shape this tool takes"},
      {{{"index", 1}, {"part", 5}}, "the arguments are not the shape this tool takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolOutcome out = call("network_request", c.args);
    EXPECT_EQ(out.kind, kind_bad_arguments);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(ConsoleActionsTest, NumbersOfDroppedRequestsSaySo) {
  handle_->state->with_record([](::browser::live::PageRecord& r) { r.requests_dropped = 7; });
  request(8, "Fetch", 200);
  request(9, "Fetch", 200);
  EXPECT_EQ(call("network_request", {{"index", 3}}).message,
            "request 3 is no longer kept: the oldest 7 were dropped and this page now remembers from 8 onwards");
  EXPECT_EQ(call("network_request", {{"index", 10}}).message,
            "there is no request 10. Use network_requests to see which numbers there are.");
  EXPECT_EQ((*call("network_requests", Value::object()).content)["dropped"],
            "7 older requests were dropped to stay within what a page keeps");
}

}  // namespace
}  // namespace tools::browser
