// Input, evaluation and the recorder against Debian's headless shell: the automation object installed on demand
// and by the tab's registration, snippet values and exceptions, an aria snapshot whose references find their
// elements, key presses and text reaching a field, clicks, hover and drag reaching a page that logs them, and
// console lines and requests recorded with their levels and failures.
#include <optional>
#include <regex>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/browser/live_browser.h"
#include "shared/browser/page_evaluate.h"
#include "shared/browser/inject.h"
#include "shared/browser/input.h"
#include "shared/browser/page.h"
#include "shared/browser/record.h"
#include "shared/browser/testing/real_browser.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "tests/temp_dir.h"

namespace browser::live {
namespace {

using browser::testing::RealBrowser;
using Value = nlohmann::json;

class AutomationBrowserTest : public runtime::testing::RuntimeTest {
 protected:
  // `register_script`: whether new documents get the automation object from the tab's registration.
  void start(bool register_script) {
    if (!RealBrowser::instance().running()) GTEST_SKIP() << RealBrowser::instance().why();
    BrowserSource source;
    source.executable = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> {
      return std::filesystem::path(browser::testing::kHeadlessShell);
    };
    source.ensure_running = [](std::filesystem::path, std::filesystem::path, StillAnswers) -> runtime::Awaitable<kit::Result<std::string>> {
      co_return RealBrowser::instance().url();
    };
    PageSetup setup{register_script ? inject::install_script() : std::string("/* nothing */"), record::recorder};
    browser_ = std::make_unique<Browser>(ex(), data_.path(), std::move(source), std::move(setup));
    kit::Result<cdp::Connection> c = run(browser_->ensure_browser());
    ASSERT_TRUE(c) << c.error_text();
    auto reserved = browser_->registry().reserve_tab();
    ASSERT_TRUE(reserved && !*reserved);
    kit::Result<PageHandle> tab = run(browser_->open_page(*c));
    ASSERT_TRUE(tab) << tab.error_text();
    browser_->registry().enter_page(1, *tab, false);
    tab_ = *tab;
  }
  void TearDown() override {
    tab_.reset();
    browser_.reset();
  }
  void go(const std::string& path) {
    kit::Status s = run(page::navigate(*tab_, pages_.origin() + path));
    ASSERT_TRUE(s) << s.error_text();
  }
  // What `typeof window.__qelInjected` says, asked directly.
  std::string presence() {
    auto r = run(tab_->session.send("Runtime.evaluate",
                                   {{"expression", "typeof window.__qelInjected"}, {"returnByValue", true}}));
    EXPECT_TRUE(r) << r.error_text();
    return r ? (*r)["result"]["value"].get<std::string>() : "";
  }
  Value eval(const std::string& snippet) {
    auto r = run(page::evaluate(tab_->session, snippet));
    EXPECT_TRUE(r) << snippet << ": " << r.error_text();
    return r ? *r : Value();
  }
  std::string eval_error(const std::string& snippet) {
    auto r = run(page::evaluate(tab_->session, snippet));
    EXPECT_FALSE(r) << snippet;
    return r ? "" : r.error_text();
  }
  // The centre of an element of the page.
  std::pair<double, double> centre(const std::string& id) {
    Value box = eval("const r = document.getElementById('" + id +
                     "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    return {box[0].get<double>(), box[1].get<double>()};
  }
  std::string dump() {
    std::string out;
    for (const auto& l : record::console_lines(*tab_->state, "debug", true).first)
      out += l.type + "|" + l.level + "|" + l.text + "|" + l.at + "|" + std::to_string(l.document) + "\n";
    for (const auto& q : record::requests(*tab_->state, true).first)
      out += std::to_string(q.index) + " " + q.url + " " + q.type + " " + std::to_string(q.status.value_or(-1)) + " " +
             q.failed.value_or("-") + " " + std::to_string(q.document) + "\n";
    return out;
  }
  std::vector<std::string> log() {
    Value l = eval("return window.__log.splice(0);");
    return l.get<std::vector<std::string>>();
  }

  tests::TempDir data_;
  browser::testing::PageServer pages_;
  std::unique_ptr<Browser> browser_;
  std::optional<PageHandle> tab_;
};

TEST_F(AutomationBrowserTest, InstalledOnDemandAndAgainAfterANavigation) {
  start(false);
  go("/form.html");
  EXPECT_EQ(presence(), "undefined");
  EXPECT_EQ(eval("return typeof s.ariaSnapshot;"), "function");
  EXPECT_EQ(presence(), "object");
  go("/two.html");
  EXPECT_EQ(presence(), "undefined");
  EXPECT_EQ(eval("return document.title;"), "Two");
  EXPECT_EQ(presence(), "object");
}

TEST_F(AutomationBrowserTest, RegisteredScriptReachesEveryNewDocument) {
  start(true);
  go("/form.html");
  EXPECT_EQ(presence(), "object");
  go("/two.html");
  EXPECT_EQ(presence(), "object");
}

TEST_F(AutomationBrowserTest, SnippetValuesAndExceptions) {
  start(true);
  go("/two.html");
  EXPECT_EQ(eval("return 6 * 7;"), 42);
  EXPECT_EQ(eval("const x = 1;"), nullptr);
  EXPECT_EQ(eval("return await Promise.resolve({a: [1, 'b']});"), Value::parse(R"({"a":[1,"b"]})"));
  EXPECT_EQ(eval_error("throw new Error('first line\\nsecond line');"), "Error: first line");
  EXPECT_EQ(eval_error("null.x;"), "TypeError: Cannot read properties of null (reading 'x')");
  EXPECT_EQ(eval_error("throw 'plain';").rfind("Uncaught", 0), 0u);
}

TEST_F(AutomationBrowserTest, AriaSnapshotReferencesFindTheirElements) {
  start(true);
  go("/form.html");
  std::string snapshot = eval("return s.ariaSnapshot(document.body, {mode: 'ai'});").get<std::string>();
  for (const char* want : {"textbox \"Name\"", "checkbox \"Agree\"", "button \"Go\""})
    EXPECT_NE(snapshot.find(want), std::string::npos) << want << " in\n" << snapshot;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(snapshot, m, std::regex(R"(button "Go" \[ref=(e\d+)\])"))) << snapshot;
  EXPECT_EQ(eval("const e = s.querySelector(s.parseSelector('aria-ref=" + m[1].str() +
                 "'), document, true); return e && e.id;"),
            "go");
}

TEST_F(AutomationBrowserTest, KeysAndTextReachAField) {
  start(true);
  go("/form.html");
  eval("document.getElementById('name').focus();");
  for (const char* key : {"a", "Shift+KeyB", "!", "Numpad1", "Control+Shift+T"}) {
    kit::Status s = run(input::press(tab_->session, key));
    ASSERT_TRUE(s) << key << ": " << s.error_text();
  }
  ASSERT_TRUE(run(input::insert_text(tab_->session, "cd \xc3\xa9")));
  EXPECT_EQ(eval("return document.getElementById('name').value;"), "aB!cd \xc3\xa9");
  EXPECT_EQ(log(), (std::vector<std::string>{"key:a:KeyA:", "key:Shift:ShiftLeft:S", "key:B:KeyB:S", "key:!:Digit1:",
                                             "key:End:Numpad1:", "key:Control:ControlLeft:C",
                                             "key:Shift:ShiftLeft:CS", "key:T:KeyT:CS"}));
  kit::Status bad = run(input::press(tab_->session, "Control+Nope"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(log().empty());
}

TEST_F(AutomationBrowserTest, ClicksHoverAndDragReachThePage) {
  start(true);
  go("/form.html");
  auto [x, y] = centre("target");
  ASSERT_TRUE(run(input::click(tab_->session, {x, y, "left", {}, false})));
  EXPECT_EQ(log(), (std::vector<std::string>{"mouseover:0:", "mousedown:0:", "mouseup:0:", "click:0:"}));
  ASSERT_TRUE(run(input::click(tab_->session, {x, y, "left", {"ControlOrMeta", "Shift"}, true})));
  EXPECT_EQ(log(), (std::vector<std::string>{"mousedown:0:CS", "mouseup:0:CS", "click:0:CS", "dblclick:0:CS"}));
  ASSERT_TRUE(run(input::click(tab_->session, {x, y, "right", {}, false})));
  EXPECT_EQ(log(), (std::vector<std::string>{"mousedown:2:", "contextmenu:2:", "mouseup:2:"}));

  auto [dx, dy] = centre("drop");
  ASSERT_TRUE(run(tab_->session.send("Input.dispatchMouseEvent", input::mouse_event("mouseMoved", dx, dy, "none"))));
  log();
  ASSERT_TRUE(run(tab_->session.send("Input.dispatchMouseEvent", input::mouse_event("mouseMoved", x, y, "none"))));
  EXPECT_EQ(log(), (std::vector<std::string>{"mouseover:0:"}));
  for (auto [type, px, py, button] : {std::tuple{"mousePressed", x, y, "left"}, {"mouseMoved", dx, dy, "left"},
                                      {"mouseReleased", dx, dy, "left"}})
    ASSERT_TRUE(run(tab_->session.send("Input.dispatchMouseEvent", input::mouse_event(type, px, py, button))));
  EXPECT_EQ(log(), (std::vector<std::string>{"mousedown:0:", "dropped"}));
}

TEST_F(AutomationBrowserTest, RecorderKeepsConsoleLinesAndRequests) {
  start(true);
  go("/noisy.html");
  auto& state = *tab_->state;
  ASSERT_TRUE(runtime::testing::eventually([&] {
    auto [lines, dropped] = record::console_lines(state, "debug", false);
    auto [requests, rd] = record::requests(state, true);
    int settled = 0;
    for (const auto& q : requests) settled += q.status || q.failed ? 1 : 0;
    bool late = false;
    for (const auto& l : lines) late = late || l.type == "pageerror";
    return late && settled == 3;
  })) << dump();
  std::vector<std::string> got;
  for (const auto& l : record::console_lines(state, "debug", false).first)
    if (l.type != "network") got.push_back(l.type + " " + l.level + " " + l.text);
  EXPECT_EQ(got, (std::vector<std::string>{"log info hello 42", "warning warning careful", "error error bad",
                                           "debug debug detail",
                                           "pageerror error Error: late\n    at " + pages_.origin() + "/noisy.html:8:26"}));
  std::vector<std::string> warnings;
  for (const auto& l : record::console_lines(state, "warning", false).first) warnings.push_back(l.level);
  for (const auto& w : warnings) EXPECT_TRUE(w == "error" || w == "warning") << w;
  // The document's own request is sent before its navigation commits, so it belongs to the document before.
  EXPECT_EQ(record::requests(state, false).first.size(), 2u);
  auto [requests, dropped] = record::requests(state, true);
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].document + 1, requests[1].document);
  EXPECT_EQ(requests[0].type, "Document");
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[1].url, pages_.origin() + "/missing.json");
  EXPECT_EQ(requests[1].status, 404);
  EXPECT_EQ(requests[2].url, "http://127.0.0.1:1/refused");
  ASSERT_TRUE(requests[2].failed);
  EXPECT_EQ(*requests[2].failed, "net::ERR_UNSAFE_PORT");
  EXPECT_EQ(requests[0].index + 2, requests[2].index);

  go("/two.html");
  EXPECT_TRUE(record::console_lines(state, "debug", false).first.empty());
  EXPECT_GE(record::console_lines(state, "debug", true).first.size(), 5u);
}

}  // namespace
}  // namespace browser::live
