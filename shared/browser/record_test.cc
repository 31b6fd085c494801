#include "shared/browser/record.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kit/text.h"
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

// Network.requestWillBeSent for request `id` with these texts (a body only when `body` is given).
cdp::CdpEvent sent(const std::string& id, const std::string& url, std::optional<std::string> body = std::nullopt,
                   Value headers = nullptr) {
  Value request{{"method", "GET"}, {"url", url}};
  if (body) request["postData"] = *body;
  if (!headers.is_null()) request["headers"] = std::move(headers);
  return cdp::CdpEvent{"Network.requestWillBeSent", "S1", {{"requestId", id}, {"request", std::move(request)}}};
}

// The ids of the kept requests, oldest first.
std::string kept_ids(const PageRecord& r) {
  std::string ids;
  for (const auto& q : r.requests) ids += q.requestId;
  return ids;
}

// Requests whose bytes (their texts together) would take the record over its byte limit push out the oldest,
// counted as dropped, as responses that make a kept request larger do.
TEST(RecordTest, RequestsStayWithinTheByteLimit) {
  // Each request here is its one-letter id, "GET" and "Other" (9 bytes) and its address.
  struct Case {
    std::vector<std::size_t> urls;
    const char* kept;
    std::size_t held;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {{24, 24, 24}, "abc", 99, 0},   // one under the limit of 100
      {{24, 24, 25}, "abc", 100, 0},  // at it
      {{25, 24, 25}, "bc", 67, 1},    // one over: the oldest goes
      {{40, 40, 91}, "c", 100, 2},    // the newest alone fills it
      {{40, 40, 92}, "c", 101, 2},    // the newest alone is over it: it stays, alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.urls[0]) + " " + std::to_string(c.urls[1]) + " " + std::to_string(c.urls[2]));
    PageRecord r;
    r.limits.request_bytes = 100;
    std::string id = "a";
    for (std::size_t url : c.urls) {
      handle_event(r, sent(id, std::string(url, 'u')));
      ++id[0];
    }
    EXPECT_EQ(kept_ids(r), c.kept);
    EXPECT_EQ(r.request_bytes, c.held);
    EXPECT_EQ(r.requests_dropped, c.dropped);
    EXPECT_EQ(r.positions.size(), r.requests.size());
  }

  // A response adds its status text, MIME type and header names and values to its request.
  struct Response {
    std::size_t status_text;
    const char* kept;
    std::size_t held;
  };
  const Response responses[] = {
      {8, "ab", 99},   // 45 + 45, and the response's status text and header "H": one under
      {9, "ab", 100},  // at the limit
      {10, "b", 56},   // one over: the oldest goes, and the answered one stays
  };
  for (const Response& c : responses) {
    SCOPED_TRACE(c.status_text);
    PageRecord r;
    r.limits.request_bytes = 100;
    handle_event(r, sent("a", std::string(36, 'u')));
    handle_event(r, sent("b", std::string(36, 'u')));
    Value response{{"status", 200}, {"statusText", std::string(c.status_text, 's')}, {"headers", {{"H", ""}}}};
    handle_event(r, cdp::CdpEvent{"Network.responseReceived", "S1", {{"requestId", "b"}, {"response", response}}});
    EXPECT_EQ(kept_ids(r), c.kept);
    EXPECT_EQ(r.request_bytes, c.held);
    EXPECT_EQ(r.requests.back().status, 200);
    EXPECT_EQ(r.positions.size(), r.requests.size());
  }
}

// A request keeps at most request_text_bytes of its address, method and body, each, and of each header list; what is
// longer is cut at a character boundary and ends in "…", and the full sizes of the address and the body are kept.
TEST(RecordTest, LongRequestTextsAreCutWithTheirFullSizeKept) {
  const std::string cut = "\u2026";
  struct Case {
    std::string text;  // the address, and the body
    std::string kept;
  };
  const Case cases[] = {
      {std::string(15, 'x'), std::string(15, 'x')},  // one under the limit of 16
      {std::string(16, 'x'), std::string(16, 'x')},  // at it
      {std::string(17, 'x'), std::string(13, 'x') + cut},  // one over
      {std::string(12, 'x') + "\u00e9" + "yy", std::string(12, 'x') + "\u00e9" + "yy"},  // 16 bytes, "é" is two
      {std::string(12, 'x') + "\u00e9" + "yyy", std::string(12, 'x') + cut},  // "é" would straddle the cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PageRecord r;
    r.limits.request_text_bytes = 16;
    handle_event(r, sent("a", c.text, c.text));
    ASSERT_EQ(r.requests.size(), 1u);
    const auto& q = r.requests[0];
    EXPECT_EQ(q.url, c.kept);
    EXPECT_EQ(q.postData, c.kept);
    EXPECT_EQ(q.urlBytes, c.text.size());
    EXPECT_EQ(q.postDataBytes, c.text.size());
    EXPECT_EQ(q.bytes, 1 + 3 + 5 + 2 * c.kept.size());
    EXPECT_EQ(r.request_bytes, q.bytes);
  }

  // Header lists: names and values together; the first header that does not fit is cut to the room left, those after
  // it are left out.
  struct Headers {
    Value sent;
    Value kept;
  };
  const Headers headers[] = {
      {{{"A", std::string(14, 'v')}}, {{"A", std::string(14, 'v')}}},  // 15 bytes: one under
      {{{"A", std::string(15, 'v')}}, {{"A", std::string(15, 'v')}}},  // at the limit
      {{{"A", std::string(16, 'v')}}, {{"A", std::string(12, 'v') + cut}}},  // one over
      {{{"A", "1234567"}, {"B", "0123456789"}, {"C", "z"}}, {{"A", "1234567"}, {"B", "0123" + cut}}},
      {{{"A", std::string(13, 'v')}, {"B", "0123"}}, {{"A", std::string(13, 'v')}}},  // no room for B's cut mark
      {{{"A", 12345678901234567}}, Value::object()},  // a value that is not a text is kept whole or not at all
      {Value::array({std::string(20, 'v')}), nullptr},  // so is a list that is not an object
  };
  for (const Headers& c : headers) {
    SCOPED_TRACE(c.sent.dump());
    PageRecord r;
    r.limits.request_text_bytes = 16;
    handle_event(r, sent("a", "u", std::nullopt, c.sent));
    Value response{{"headers", c.sent}, {"statusText", std::string(17, 's')}, {"mimeType", std::string(17, 'm')}};
    handle_event(r, cdp::CdpEvent{"Network.responseReceived", "S1", {{"requestId", "a"}, {"response", response}}});
    ASSERT_EQ(r.requests.size(), 1u);
    const auto& q = r.requests[0];
    EXPECT_EQ(q.requestHeaders, c.kept);
    EXPECT_EQ(q.responseHeaders, c.kept);
    EXPECT_EQ(q.statusText, std::string(13, 's') + cut);
    EXPECT_EQ(q.mimeType, std::string(13, 'm') + cut);
    EXPECT_FALSE(q.postData);
    EXPECT_EQ(q.postDataBytes, 0u);
  }

  // A method is a text the page chooses, too.
  PageRecord r;
  r.limits.request_text_bytes = 16;
  handle_event(r, cdp::CdpEvent{"Network.requestWillBeSent", "S1",
                                {{"requestId", "m"}, {"request", {{"method", std::string(17, 'M')}}}}});
  EXPECT_EQ(r.requests.at(0).method, std::string(13, 'M') + cut);
}

// The request's id, type and failure are texts the browser sends too: each is kept within request_text_bytes, and a
// long id still finds its request when the response and the failure name it.
TEST(RecordTest, LongIdsTypesAndFailuresAreCut) {
  const std::string cut = "\u2026";
  struct Case {
    std::size_t size;  // of the id, the types and the error text
    bool cancelled;
    std::string failed;
  };
  const Case cases[] = {
      {15, false, std::string(15, 'e')},                   // one under the limit of 16
      {16, false, std::string(16, 'e')},                   // at it
      {17, false, std::string(13, 'e') + cut},             // one over
      {4, true, std::string(4, 'e') + " (cancelled)"},     // with the mark: 16 bytes
      {5, true, "e" + cut + " (cancelled)"},               // the error cut to the room beside the mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.cancelled ? " cancelled" : ""));
    PageRecord r;
    r.limits.request_text_bytes = 16;
    const std::string id(c.size, 'i');
    const std::string kept_id = kit::cut_with_ellipsis(id, 16);
    handle_event(r, cdp::CdpEvent{"Network.requestWillBeSent", "S1",
                                  {{"requestId", id}, {"type", std::string(c.size, 't')}, {"request", {{"url", "u"}}}}});
    handle_event(r, cdp::CdpEvent{"Network.responseReceived", "S1",
                                  {{"requestId", id}, {"type", std::string(c.size, 'T')}, {"response", {{"status", 200}}}}});
    handle_event(r, cdp::CdpEvent{"Network.loadingFailed", "S1",
                                  {{"requestId", id}, {"errorText", std::string(c.size, 'e')}, {"canceled", c.cancelled}}});
    ASSERT_EQ(r.requests.size(), 1u);
    const auto& q = r.requests[0];
    EXPECT_EQ(q.requestId, kept_id);
    EXPECT_EQ(q.type, kit::cut_with_ellipsis(std::string(c.size, 'T'), 16));
    EXPECT_EQ(q.status, 200);
    EXPECT_EQ(q.failed, c.failed);
    EXPECT_EQ(r.positions.count(kept_id), 1u);
    EXPECT_EQ(q.bytes, 2 * kept_id.size() + 3 + 1 + c.failed.size());
    EXPECT_EQ(r.request_bytes, q.bytes);
  }
}

// An address or a body that was cut as the browser's frame was read keeps the full size the frame gave it.
TEST(RecordTest, TextsCutAsTheFrameWasReadKeepTheirFullSize) {
  PageRecord r;
  cdp::CdpEvent e = sent("a", kit::cut_with_ellipsis(std::string(40, 'u'), 20), kit::cut_with_ellipsis(std::string(30, 'b'), 20),
                         Value{{"H", kit::cut_with_ellipsis(std::string(50, 'h'), 20)}});
  e.cut = {{"/request/url", 1'900'000}, {"/request/headers/H", 50}, {"/request/postData", 70'000}};
  handle_event(r, e);
  cdp::CdpEvent whole = sent("b", std::string(10, 'u'), std::string(9, 'b'));
  whole.cut = {{"/request/url/x", 5}, {"/request", 6}};  // other places
  handle_event(r, whole);
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_EQ(r.requests[0].urlBytes, 1'900'000u);
  EXPECT_EQ(r.requests[0].postDataBytes, 70'000u);
  EXPECT_EQ(r.requests[0].url, kit::cut_with_ellipsis(std::string(40, 'u'), 20));
  EXPECT_EQ(r.requests[1].urlBytes, 10u);
  EXPECT_EQ(r.requests[1].postDataBytes, 9u);
}

// At the limits the program runs with, a page making requests with long addresses keeps 8 MiB of them at most, each
// address cut to 64 KiB with its full size.
TEST(RecordTest, AFloodOfLongAddressesStaysWithinTheDefaultLimits) {
  PageRecord r;
  const std::string address = "http://127.0.0.1/flood?" + std::string(300'000, 'u');
  for (std::size_t i = 0; i < 200; ++i) handle_event(r, sent(std::to_string(i), address));
  EXPECT_LE(r.request_bytes, kMaxRequestBytes);
  EXPECT_EQ(r.requests.size() + r.requests_dropped, 200u);
  EXPECT_GT(r.requests_dropped, 0u);
  EXPECT_EQ(r.requests.back().requestId, "199");
  EXPECT_EQ(r.requests.back().urlBytes, address.size());
  EXPECT_EQ(r.requests.back().url.size(), live::RecordLimits{}.request_text_bytes);
  EXPECT_TRUE(r.requests.back().url.ends_with("u\u2026"));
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

// A listing with a filter copies only what the filter admits: the filter is shown the listed document's requests in
// order, and the answer holds only those it kept.
TEST(RecordTest, FilteredListingsCopyOnlyWhatTheFilterKeeps) {
  live::PageState page;
  page.with_record([](PageRecord& r) {
    handle_event(r, sent("a", "http://x/a"));
    handle_event(r, event("Page.frameNavigated", R"({"frame":{}})"));
    for (const char* id : {"b", "c", "d"}) handle_event(r, sent(id, std::string("http://x/") + id));
    r.requests_dropped = 4;
  });
  std::string shown;
  auto [kept, dropped] = requests(page, false, [&](const live::RecordedRequest& q) {
    shown += q.requestId;
    return q.requestId != "c";
  });
  EXPECT_EQ(shown, "bcd");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].requestId, "b");
  EXPECT_EQ(kept[1].requestId, "d");
  EXPECT_EQ(dropped, 4u);
  auto [none, also_dropped] = requests(page, true, [](const live::RecordedRequest&) { return false; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(also_dropped, 4u);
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
