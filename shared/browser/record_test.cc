#include "shared/browser/record.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace browser::record {
namespace {

using Value = nlohmann::json;
using live::PageRecord;

cdp::CdpEvent event(std::string method, const char* params) {
  return cdp::CdpEvent{std::move(method), "S1", Value::parse(params)};
}

TEST(RecordTest, ConsoleLines) {
  struct Case {
    const char* method;
    const char* params;
    const char* type;
    const char* text;
    const char* at;
    const char* level;
  };
  const std::vector<Case> cases{
      {"Runtime.consoleAPICalled",
       R"({"type":"log","args":[{"type":"string","value":"hi"},{"type":"number","value":3},{"type":"object","value":{"a":[1,true]}},
          {"type":"number","unserializableValue":"-0"},{"type":"object","description":"Window"},{"type":"undefined"}],
          "stackTrace":{"callFrames":[{"url":"http://x/a.js","lineNumber":4}]}})",
       "log", "hi 3 {\"a\":[1,true]} -0 Window undefined", "http://x/a.js:5", "info"},
      {"Runtime.consoleAPICalled", R"({"type":"assert"})", "assert", "", "", "error"},
      {"Runtime.consoleAPICalled", R"({"type":"warning","args":[],"stackTrace":{"callFrames":[{"url":"u"}]}})",
       "warning", "", "u", "warning"},
      {"Runtime.consoleAPICalled", R"({"type":"startGroupCollapsed","stackTrace":{"callFrames":[]}})",
       "startGroupCollapsed", "", "", "debug"},
      {"Runtime.consoleAPICalled", R"({"args":[{"value":null}]})", "log", "null", "", "info"},
      {"Runtime.consoleAPICalled", R"({"type":"table","args":[{"description":5,"type":"object"}]})", "table",
       "object", "", "info"},
      {"Runtime.exceptionThrown",
       R"({"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom"},"url":"http://x/","lineNumber":0}})",
       "pageerror", "Error: boom", "http://x/:1", "error"},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"text":"Uncaught","lineNumber":3}})", "pageerror",
       "Uncaught", "", "error"},
      {"Runtime.exceptionThrown", R"({})", "pageerror", "an error with no message", "", "error"},
      {"Log.entryAdded", R"({"entry":{"source":"network","level":"error","text":"404","url":"http://x/m"}})",
       "network", "404", "http://x/m", "error"},
      {"Log.entryAdded", R"({"entry":{"level":"verbose","text":"v","url":"u","lineNumber":9}})", "browser", "v",
       "u:10", "debug"},
      {"Log.entryAdded", R"({"entry":{"level":"Warning"}})", "browser", "", "", "info"},
      {"Log.entryAdded", R"({})", "browser", "", "", "info"},
      // Line numbers at the ends of the 64-bit range: kept where adding one is defined.
      {"Runtime.consoleAPICalled",
       R"({"type":"log","stackTrace":{"callFrames":[{"url":"u","lineNumber":9223372036854775807}]}})", "log", "",
       "u:9223372036854775807", "info"},
      {"Runtime.exceptionThrown",
       R"({"exceptionDetails":{"text":"t","url":"u","lineNumber":9223372036854775807}})", "pageerror", "t",
       "u:9223372036854775807", "error"},
      {"Log.entryAdded", R"({"entry":{"url":"u","lineNumber":-9223372036854775808}})", "browser", "",
       "u:-9223372036854775807", "info"},
  };
  for (const auto& c : cases) {
    PageRecord r;
    r.document = 4;
    handle_event(r, event(c.method, c.params));
    ASSERT_EQ(r.lines.size(), 1u) << c.params;
    const auto& l = r.lines[0];
    EXPECT_EQ(l.type, c.type) << c.params;
    EXPECT_EQ(l.text, c.text) << c.params;
    EXPECT_EQ(l.at, c.at) << c.params;
    EXPECT_EQ(l.level, c.level) << c.params;
    EXPECT_EQ(l.document, 4u) << c.params;
  }
}

TEST(RecordTest, LinesStayWithinTheLimit) {
  PageRecord r;
  for (int i = 0; i < 1003; ++i)
    handle_event(r, event("Runtime.consoleAPICalled", (R"({"args":[{"value":)" + std::to_string(i) + "}]}").c_str()));
  EXPECT_EQ(r.lines.size(), kMaxLines);
  EXPECT_EQ(r.lines_dropped, 3u);
  EXPECT_EQ(r.lines.front().text, "3");
  EXPECT_EQ(r.lines.back().text, "1002");
}

// Lines whose bytes (type, text, place and level together) go over the record's byte limit push out the oldest,
// counted as dropped; a line over the limit alone is cut to fit.
TEST(RecordTest, LinesStayWithinTheByteLimit) {
  // "log" + "info" + the text: 7 bytes besides the text.
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> kept;
    std::uint64_t dropped;
  };
  const std::string ten(10, 'x');
  const Case cases[] = {
      // 3 × 17 = 51 bytes: one under the limit, then at it.
      {{ten, ten, "yyyyyyyyy"}, {ten, ten, "yyyyyyyyy"}, 0},
      {{ten, ten, "yyyyyyyyyy"}, {ten, ten, "yyyyyyyyyy"}, 0},
      // One byte over: the oldest goes.
      {{"a" + ten, ten, ten}, {ten, ten}, 1},
      // A line over the limit alone: cut to fit at a character boundary ("é" is two bytes), with the mark.
      {{ten, std::string(40, 'z') + "\u00e9" + std::string(40, 'z')},
       {std::string(40, 'z') + "\u2026"}, 1},
      {{std::string(39, 'z') + "\u00e9" + std::string(40, 'z')}, {std::string(39, 'z') + "\u00e9\u2026"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.back());
    PageRecord r;
    r.limits.line_bytes = 51;
    for (const std::string& text : c.texts) push_line(r, {"log", text, "", "info", 0});
    std::vector<std::string> kept;
    for (const auto& line : r.lines) kept.push_back(line.text);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(r.lines_dropped, c.dropped);
    EXPECT_LE(r.line_bytes, 51u);
  }
  // At the limits the program runs with, a thousand lines of 8 KiB do not all stay.
  {
    PageRecord r;
    for (std::size_t i = 0; i < kMaxLines; ++i) push_line(r, {"log", std::string(8192, 'p'), "", "info", 0});
    EXPECT_LE(r.line_bytes, std::size_t{4} << 20);
    EXPECT_EQ(r.lines.size() + r.lines_dropped, kMaxLines);
    EXPECT_GT(r.lines_dropped, 0u);
  }
  // A long place is cut, to half of the room when the text needs the rest.
  struct Place {
    std::string text, at, kept_text, kept_at;
  };
  const Place places[] = {
      {"text", std::string(30, 'u'), "text", std::string(6, 'u') + "\u2026"},
      {std::string(30, 't'), std::string(30, 'u'), "tttt\u2026", "uuu\u2026"},
      {std::string(30, 't'), "u", std::string(9, 't') + "\u2026", "u"},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.text + " " + p.at);
    PageRecord r;
    r.limits.line_bytes = 20;  // 13 bytes of room besides "log" and "info"
    push_line(r, {"log", p.text, p.at, "info", 0});
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].text, p.kept_text);
    EXPECT_EQ(r.lines[0].at, p.kept_at);
    EXPECT_LE(r.line_bytes, 20u);
    EXPECT_EQ(r.lines_dropped, 0u);
  }
}

TEST(RecordTest, RequestsResponsesAndFailures) {
  PageRecord r;
  handle_event(r, event("Network.requestWillBeSent", R"({"request":{"url":"http://x/none"}})"));  // no requestId
  handle_event(r, event("Network.requestWillBeSent",
                        R"({"requestId":"1","type":"Document","request":{"method":"POST","url":"http://x/",
                           "headers":{"A":"b"},"postData":"q=1"}})"));
  handle_event(r, event("Network.responseReceived",
                        R"({"requestId":"1","type":"XHR","response":{"status":404,"statusText":"Not Found",
                           "mimeType":"text/html","headers":{"C":"d"}}})"));
  handle_event(r, event("Network.requestWillBeSent", R"({"requestId":"2"})"));
  handle_event(r, event("Network.loadingFailed", R"({"requestId":"2","errorText":"net::ERR_ABORTED","canceled":true})"));
  handle_event(r, event("Network.loadingFailed", R"({"requestId":"unknown"})"));
  handle_event(r, event("Network.requestWillBeSent", R"({"requestId":"3"})"));
  handle_event(r, event("Network.loadingFailed", R"({"requestId":"3"})"));
  ASSERT_EQ(r.requests.size(), 3u);
  const auto& a = r.requests[0];
  EXPECT_EQ(a.index, 1u);
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.requestHeaders, Value::parse(R"({"A":"b"})"));
  EXPECT_EQ(a.postData, "q=1");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.statusText, "Not Found");
  EXPECT_EQ(a.mimeType, "text/html");
  EXPECT_EQ(a.type, "XHR");
  EXPECT_EQ(a.responseHeaders, Value::parse(R"({"C":"d"})"));
  const auto& b = r.requests[1];
  EXPECT_EQ(b.method, "GET");
  EXPECT_EQ(b.type, "Other");
  EXPECT_EQ(b.requestHeaders, nullptr);
  EXPECT_EQ(b.failed, "net::ERR_ABORTED (cancelled)");
  EXPECT_FALSE(b.status);
  EXPECT_EQ(r.requests[2].failed, "Unknown error");
  EXPECT_EQ(r.requests[2].index, 3u);
}

TEST(RecordTest, RedirectUpdatesTheNewestRecordOnly) {
  PageRecord r;
  handle_event(r, event("Network.requestWillBeSent", R"({"requestId":"R","request":{"url":"http://x/old"}})"));
  handle_event(r, event("Network.requestWillBeSent", R"({"requestId":"R","request":{"url":"http://x/new"}})"));
  handle_event(r, event("Network.responseReceived", R"({"requestId":"R","response":{"status":200}})"));
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_FALSE(r.requests[0].status);
  EXPECT_EQ(r.requests[1].status, 200);
}

TEST(RecordTest, RequestsStayWithinTheLimitAndPositionsFollow) {
  PageRecord r;
  for (int i = 0; i < 502; ++i)
    handle_event(r, event("Network.requestWillBeSent", (R"({"requestId":")" + std::to_string(i) + R"("})").c_str()));
  EXPECT_EQ(r.requests.size(), kMaxRequests);
  EXPECT_EQ(r.requests_dropped, 2u);
  EXPECT_EQ(r.positions.count("0"), 0u);
  EXPECT_EQ(r.positions.count("1"), 0u);
  handle_event(r, event("Network.responseReceived", R"({"requestId":"0","response":{"status":1}})"));
  handle_event(r, event("Network.responseReceived", R"({"requestId":"2","response":{"status":202}})"));
  handle_event(r, event("Network.responseReceived", R"({"requestId":"501","response":{"status":501}})"));
  EXPECT_EQ(r.requests.front().index, 3u);
  EXPECT_EQ(r.requests.front().status, 202);
  EXPECT_EQ(r.requests.back().status, 501);
  for (const auto& q : r.requests) {
    if (q.requestId != "2" && q.requestId != "501") {
      EXPECT_FALSE(q.status) << q.requestId;
    }
  }
}

TEST(RecordTest, DocumentsAndWaiting) {
  PageRecord r;
  handle_event(r, event("Page.frameNavigated", R"({"frame":{"id":"F2","parentId":"F1"}})"));
  EXPECT_EQ(r.document, 0u);
  handle_event(r, event("Page.frameNavigated", R"({"frame":{"id":"F1"}})"));
  EXPECT_EQ(r.document, 1u);
  handle_event(r, event("Page.fileChooserOpened", R"({"backendNodeId":7,"mode":"selectMultiple"})"));
  handle_event(r, event("Page.javascriptDialogClosed", "{}"));
  ASSERT_TRUE(r.waiting);
  EXPECT_EQ(std::get<live::FileChooser>(*r.waiting).backendNodeId, 7);
  EXPECT_TRUE(std::get<live::FileChooser>(*r.waiting).multiple);
  handle_event(r, event("Page.javascriptDialogOpening", R"({"message":"sure?"})"));
  ASSERT_TRUE(r.waiting);
  const auto& d = std::get<live::Dialog>(*r.waiting);
  EXPECT_EQ(d.type, "alert");
  EXPECT_EQ(d.message, "sure?");
  handle_event(r, event("Page.javascriptDialogClosed", "{}"));
  EXPECT_FALSE(r.waiting);
  handle_event(r, event("Page.fileChooserOpened", R"({"backendNodeId":"x","mode":"select"})"));
  EXPECT_EQ(std::get<live::FileChooser>(*r.waiting).backendNodeId, 0);
  EXPECT_FALSE(std::get<live::FileChooser>(*r.waiting).multiple);
  // Every opening is counted, closings are not.
  EXPECT_EQ(r.openings, 3u);
}

TEST(RecordTest, ListingsFilterByLevelAndDocument) {
  live::PageState page;
  page.with_record([](PageRecord& r) {
    for (const char* type : {"debug", "log", "error"}) push_line(r, {type, type, "", type == std::string("log") ? "info" : type, 0});
    r.document = 1;
    for (const char* level : {"debug", "info", "error", "warning"}) push_line(r, {"log", level, "", level, 0});
    r.lines_dropped = 5;
    r.missed = 2;
  });
  auto texts = [&](const char* level, bool all) {
    std::vector<std::string> out;
    auto [lines, dropped] = console_lines(page, level, all);
    EXPECT_EQ(dropped, 5u);
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  };
  EXPECT_EQ(texts("info", false), (std::vector<std::string>{"info", "error", "warning"}));
  EXPECT_EQ(texts("error", true), (std::vector<std::string>{"error", "error"}));
  EXPECT_EQ(texts("debug", true).size(), 7u);
  Value result = Value::object();
  add_notes(result, page, 5, "console lines");
  EXPECT_EQ(result, Value::parse(R"({"dropped":"5 older console lines were dropped to stay within what a page keeps",
    "incomplete":"the recorder fell 2 events behind the browser, so something may be missing"})"));
  Value not_object = Value::array();
  add_notes(not_object, page, 5, "requests");
  EXPECT_EQ(not_object, Value::array());
}

TEST(RecordTest, RequestListings) {
  live::PageState page;
  page.with_record([](PageRecord& r) {
    handle_event(r, event("Network.requestWillBeSent", R"({"requestId":"a"})"));
    handle_event(r, event("Page.frameNavigated", R"({"frame":{}})"));
    handle_event(r, event("Network.requestWillBeSent", R"({"requestId":"b"})"));
  });
  EXPECT_EQ(requests(page, false).first.size(), 1u);
  EXPECT_EQ(requests(page, true).first.size(), 2u);
  ASSERT_TRUE(request(page, 1));
  EXPECT_EQ(request(page, 1)->requestId, "a");
  EXPECT_FALSE(request(page, 3));
}

class RecorderTaskTest : public runtime::testing::RuntimeTest {};

TEST_F(RecorderTaskTest, KeepsItsOwnTabsEventsAndEndsWithThePage) {
  devtools_peer::Peer peer;
  {
  auto c = run(cdp::Connection::connect(peer.url()));
  ASSERT_TRUE(c) << c.error_text();
  auto page = std::make_shared<live::PageState>();
  auto task = runtime::spawn(ex(), recorder("S1", c->subscribe(), page));
  // A round trip first: the peer has taken the connection as its newest before it sends frames on it.
  ASSERT_TRUE(run(c->send("Sync", Value::object())));
  peer.send(R"({"method":"Runtime.consoleAPICalled","sessionId":"S2","params":{"args":[{"value":"other tab"}]}})");
  peer.send(R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"browser"}]}})");
  peer.send(R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{"args":[{"value":"mine"}]}})");
  ASSERT_TRUE(runtime::testing::eventually([&] { return page->with_record([](PageRecord& r) { return r.lines.size(); }) == 1; }));
  EXPECT_EQ(console_lines(*page, "debug", true).first[0].text, "mine");
  page.reset();
  peer.send(R"({"method":"Page.frameNavigated","sessionId":"S1","params":{}})");
  auto ended = run(task.join());
  EXPECT_TRUE(ended) << ended.error_text();
  }
  EXPECT_TRUE(runtime::testing::eventually([&] { return peer.open_connections() == 0; }));
}

}  // namespace
}  // namespace browser::record
