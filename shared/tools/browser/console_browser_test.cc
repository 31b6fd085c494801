// The console and network actions on the real browser: console lines filtered by level and document, requests
// listed with static ones hidden, one request's body as text, as base64 and as unavailable, a long address and
// body kept cut, and messages of over 17 MiB of each kind (the console line kept cut to what a tab's record holds).
#include "shared/tools/browser/console.h"

#include <string>

#include <gtest/gtest.h>

#include "shared/browser/live.h"
#include "base/kit/text.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/testing/tool_fixture.h"

namespace tools::browser {
namespace {

using Value = nlohmann::json;

// An image and a script that load, one script that is missing, a fetch of JSON and one the browser cannot send.
constexpr const char* kTrafficPage = R"html(<!doctype html><title>Traffic</title>
<img src="/tabs/pixel.png"><script src="/tabs/absent.js"></script><script src="/tabs/present.js"></script>
<script>
window.__done = Promise.all([
  fetch('/tabs/data.json').then((r) => r.text()),
  fetch('http://127.0.0.1:1/refused').catch(() => 'refused'),
]);
</script>)html";

// A 1x1 PNG, as the browser gives its body back.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

// More than the 16 MiB a websocket client takes by default, in each kind of message the browser sends.
constexpr std::size_t kLarge = std::size_t{17} << 20;

// A page whose snapshot is over 17 MiB (a link's address, which costs the page no layout), which logs a line of
// 17 MiB and fetches a body of 17 MiB.
std::string large_page() {
  return "<!doctype html><title>Large</title><a href=\"#" + std::string(kLarge, 'n') + "\">x</a><script>"
         "console.log('c'.repeat(" + std::to_string(kLarge) + "));"
         "window.__body = fetch('/tabs/large.txt').then((r) => r.text()).then((t) => t.length);</script>";
}

// Whether `v` is the text of kLarge times `c` (compared without printing 17 MiB on a failure).
bool large_text(const Value& v, char c) {
  return v.is_string() && v.get_ref<const std::string&>() == std::string(kLarge, c);
}

// More than a request keeps of an address and of a body.
constexpr std::size_t kLong = std::size_t{100} << 10;

// A page that posts a body of kLong bytes to an address with a query of kLong bytes.
std::string long_request_page() {
  return "<!doctype html><title>Long</title><script>"
         "window.__posted = fetch('/tabs/posted?' + 'q'.repeat(" + std::to_string(kLong) + "), "
         "{method: 'POST', body: 'b'.repeat(" + std::to_string(kLong) + ")}).then((r) => r.status, () => 'failed');"
         "</script>";
}

class ConsoleBrowserTest : public testing::ToolTest {
 protected:
  ConsoleBrowserTest()
      : ToolTest({{"/tabs/traffic.html", kTrafficPage},
                  {"/tabs/long.html", long_request_page()},
                  {"/tabs/posted", "{}"},
                  {"/tabs/pixel.png", *kit::base64_decode(kPixel)},
                  {"/tabs/present.js", "window.__present = true;"},
                  {"/tabs/data.json", R"j({"items":[1,2,3]})j"},
                  {"/tabs/large.html", large_page()},
                  {"/tabs/large.txt", std::string(kLarge, 'r')}}) {}

  ToolOutcome act(const std::string& action, Value args = Value::object()) {
    args["action"] = action;
    return call(std::move(args));
  }
  std::string texts(const ToolOutcome& out) {
    if (!out.ok) return out.message;
    std::string s;
    for (const Value& m : (*out.content)["messages"])
      s += m["level"].get<std::string>() + ":" + m["text"].get<std::string>() + "|";
    return s;
  }
  // The request whose address ends with `tail`, as network_requests lists it with static ones.
  Value listed(const std::string& tail) {
    ToolOutcome out = act("network_requests", {{"static", true}});
    EXPECT_TRUE(out.ok) << out.message;
    for (const Value& q : (*out.content)["requests"])
      if (q["url"].get<std::string>().ends_with(tail)) return q;
    return Value();
  }
};

TEST_F(ConsoleBrowserTest, LinesFilteredByLevelAndDocument) {
  ASSERT_TRUE(act("navigate", {{"url", page("/noisy.html")}}).ok);
  // The exception is thrown from a timer: wait until the page has run it.
  ASSERT_TRUE(runtime::testing::eventually(
      [&] { return texts(act("console_messages", {{"level", "error"}})).find("late") != std::string::npos; }));
  std::string info = texts(act("console_messages"));
  EXPECT_NE(info.find("info:hello 42|"), std::string::npos) << info;
  EXPECT_NE(info.find("warning:careful|"), std::string::npos) << info;
  EXPECT_NE(info.find("error:bad|"), std::string::npos) << info;
  EXPECT_EQ(info.find("detail"), std::string::npos) << info;
  std::string errors = texts(act("console_messages", {{"level", "error"}}));
  EXPECT_EQ(errors.find("careful"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("hello"), std::string::npos) << errors;
  EXPECT_NE(texts(act("console_messages", {{"level", "debug"}})).find("debug:detail|"), std::string::npos);
  EXPECT_EQ(act("console_messages", {{"level", "Debug"}}).message,
            "\"Debug\" is not a level. They are error, warning, info, debug.");

  // A new document starts a new listing; every document's lines are still kept.
  ASSERT_TRUE(act("navigate", {{"url", page("/two.html")}}).ok);
  EXPECT_EQ(texts(act("console_messages", {{"level", "debug"}})), "");
  EXPECT_NE(texts(act("console_messages", {{"all", true}})).find("warning:careful|"), std::string::npos);
}

TEST_F(ConsoleBrowserTest, RequestsAndTheirBodies) {
  ASSERT_TRUE(act("navigate", {{"url", page("/tabs/traffic.html")}}).ok);
  ToolOutcome done = act("exec_js", {{"script", "return await window.__done;"}});
  ASSERT_TRUE(done.ok) << done.message;
  ASSERT_TRUE(runtime::testing::eventually([&] {
    Value q = listed("/tabs/data.json");
    return q.is_object() && q["status"] == 200;
  }));

  ToolOutcome plain = act("network_requests");
  ASSERT_TRUE(plain.ok) << plain.message;
  std::string urls;
  for (const Value& q : (*plain.content)["requests"]) urls += q["url"].get<std::string>() + " ";
  EXPECT_NE(urls.find("/tabs/absent.js"), std::string::npos) << urls;   // 404
  EXPECT_NE(urls.find("/tabs/data.json"), std::string::npos) << urls;   // fetch
  EXPECT_NE(urls.find("127.0.0.1:1/refused"), std::string::npos) << urls;  // failed
  EXPECT_EQ(urls.find("traffic.html"), std::string::npos) << urls;      // the document
  EXPECT_EQ(urls.find("pixel.png"), std::string::npos) << urls;
  EXPECT_EQ(urls.find("present.js"), std::string::npos) << urls;
  ASSERT_TRUE(plain.content->contains("hidden_static"));
  EXPECT_GE((*plain.content)["hidden_static"].get<int>(), 2);  // the image and the script that loaded

  ToolOutcome filtered = act("network_requests", {{"filter", "data\\.json$"}});
  ASSERT_EQ((*filtered.content)["requests"].size(), 1u);
  EXPECT_EQ((*filtered.content)["requests"][0]["type"], "Fetch");

  Value data = listed("/tabs/data.json");
  ToolOutcome text = act("network_request", {{"index", data["index"]}, {"part", "response-body"}});
  ASSERT_TRUE(text.ok) << text.message;
  EXPECT_EQ(*text.content, Value({{"body", R"j({"items":[1,2,3]})j"}}));

  Value pixel = listed("/tabs/pixel.png");
  ASSERT_TRUE(pixel.is_object());
  ToolOutcome image = act("network_request", {{"index", pixel["index"]}, {"part", "response-body"}});
  ASSERT_TRUE(image.ok) << image.message;
  EXPECT_EQ(*image.content, Value({{"body", {{"base64", kPixel}}}}));

  Value refused = listed("127.0.0.1:1/refused");
  ToolOutcome whole = act("network_request", {{"index", refused["index"]}});
  ASSERT_TRUE(whole.ok) << whole.message;
  EXPECT_EQ(whole.content->size(), 12u);
  EXPECT_TRUE((*whole.content)["failed"].is_string());
  ASSERT_TRUE((*whole.content)["responseBody"].is_object());
  EXPECT_TRUE((*whole.content)["responseBody"]["unavailable"].is_string());
}

// A long address and body reach the tab's record whole; it keeps them cut to what a request keeps, ending in "…",
// with their full sizes, and the listing and the request show them so. A filter that matches nothing lists nothing.
TEST_F(ConsoleBrowserTest, LongAddressesAndBodiesAreKeptCut) {
  ASSERT_TRUE(act("navigate", {{"url", page("/tabs/long.html")}}).ok);
  ToolOutcome posted = act("exec_js", {{"script", "return await window.__posted;"}});
  ASSERT_TRUE(posted.ok) << posted.message;
  ToolOutcome out;
  ASSERT_TRUE(runtime::testing::eventually([&] {
    out = act("network_requests", {{"filter", "/tabs/posted\\?q"}});
    return out.ok && (*out.content)["requests"].size() == 1;
  })) << out.message;
  const std::size_t most = ::browser::live::RecordLimits{}.request_text_bytes;
  const std::string cut = "\u2026";
  const Value listed_request = (*out.content)["requests"][0];
  const std::string& url = listed_request["url"].get_ref<const std::string&>();
  EXPECT_EQ(url.size(), most);
  EXPECT_TRUE(url.starts_with(page("/tabs/posted?qqq"))) << url.substr(0, 100);
  EXPECT_TRUE(url.ends_with("q" + cut));
  EXPECT_EQ(listed_request["method"], "POST");

  ToolOutcome body = act("network_request", {{"index", listed_request["index"]}, {"part", "request-body"}});
  ASSERT_TRUE(body.ok) << body.message;
  EXPECT_TRUE((*body.content)["body"] == std::string(most - cut.size(), 'b') + cut)
      << (*body.content)["body"].dump().substr(0, 100);

  ::browser::live::Tables tables = browser().snapshot();
  const auto& pages = tables.conversations.at(0);
  ::browser::live::PageState& state = *pages.pages.at(pages.current).handle.state;
  bool found = false;
  state.with_record([&](const ::browser::live::PageRecord& r) {
    for (const auto& q : r.requests) {
      if (q.index != listed_request["index"].get<std::uint64_t>()) continue;
      found = true;
      EXPECT_EQ(q.urlBytes, page("/tabs/posted?").size() + kLong);
      EXPECT_EQ(q.postDataBytes, kLong);
    }
    EXPECT_LE(r.request_bytes, ::browser::live::RecordLimits{}.request_bytes);
  });
  EXPECT_TRUE(found);

  ToolOutcome none = act("network_requests", {{"filter", "^matches nothing$"}, {"static", true}});
  ASSERT_TRUE(none.ok) << none.message;
  EXPECT_EQ((*none.content)["requests"], Value::array());
}

TEST_F(ConsoleBrowserTest, LargeMessagesComeWholeAndOtherConversationsKeepTheirTabs) {
  ASSERT_TRUE(act("navigate", {{"conversation", 5}, {"url", page("/two.html")}}).ok);

  // The browser takes seconds for each message this large, so the page is read once of each kind; with every core
  // busy, loading the page alone can take longer than the program's 30 s, so this test waits longer.
  runtime::ScopedTimings patient([](runtime::Timings& t) {
    t.cdp.load_event = std::chrono::minutes(5);
    t.cdp.command = std::chrono::minutes(5);
  });
  ToolOutcome opened = act("navigate", {{"url", page("/tabs/large.html")}});  // with the page's snapshot
  ASSERT_TRUE(opened.ok) << opened.message;
  EXPECT_EQ(opened.content->value("snapshot_complete", true), false) << "no snapshot, or a short one";
  // The console line came whole, and the tab keeps it cut to what a tab's console record holds in bytes.
  ToolOutcome lines = act("console_messages");
  ASSERT_TRUE(lines.ok) << lines.message;
  ASSERT_EQ((*lines.content)["messages"].size(), 1u);
  const Value& line = (*lines.content)["messages"][0];
  const std::size_t kept = ::browser::live::RecordLimits{}.line_bytes - std::string("log").size() -
                           std::string("info").size() - line["at"].get_ref<const std::string&>().size();
  EXPECT_TRUE(line["text"] == std::string(kept - std::string("\u2026").size(), 'c') + "\u2026")
      << line["text"].get_ref<const std::string&>().size() << " bytes";
  // The value's length is the fetched body's; the link goes first, so the answer's own snapshot is small.
  ToolOutcome value = act("exec_js", {{"script", "document.querySelector('a').remove(); "
                                                 "return 'v'.repeat(await window.__body);"}});
  ASSERT_TRUE(value.ok) << value.message;
  EXPECT_TRUE(large_text((*value.content)["js_result"], 'v'));
  ASSERT_TRUE(runtime::testing::eventually([&] { return listed("/tabs/large.txt").value("status", 0) == 200; }));
  Value fetched = listed("/tabs/large.txt");
  ToolOutcome body = act("network_request", {{"index", fetched["index"]}, {"part", "response-body"}});
  ASSERT_TRUE(body.ok) << body.message;
  EXPECT_TRUE(large_text((*body.content)["body"], 'r')) << (*body.content)["body"].dump().substr(0, 200);

  ToolOutcome other = act("exec_js", {{"conversation", 5}, {"script", "return document.title;"}});
  ASSERT_TRUE(other.ok) << other.message;
  EXPECT_EQ((*other.content)["js_result"], "Two");
}

}  // namespace
}  // namespace tools::browser
