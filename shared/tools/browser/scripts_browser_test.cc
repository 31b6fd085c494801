// The script and sign-in actions on the real browser: exec_js values and errors, text cut inside a character and
// deeply nested values, and a sign-in (a cookie and local storage) saved on a fixture site, its tab closed and the
// browser's copy cleared, put back by navigate, listed and forgotten.
#include "shared/tools/browser/scripts.h"

#include <string>

#include <gtest/gtest.h>

#include "shared/browser/signin.h"
#include "base/kit/files.h"
#include "base/kit/protect.h"
#include "shared/tools/browser/testing/tool_fixture.h"

namespace tools::browser {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

// Signs in when opened with ?in: a cookie and a local storage item, as a site's sign-in page would set them.
constexpr const char* kSignInPage = R"html(<!doctype html><title>Sign in</title><p id="who">nobody</p><script>
if (location.search === '?in') {
  document.cookie = 'sid=abc123; max-age=3600; path=/';
  localStorage.setItem('token', 't-1');
}
document.getElementById('who').textContent = (document.cookie || 'no cookie') + ' / ' + localStorage.getItem('token');
</script>)html";

// Stops to ask before it has loaded.
constexpr const char* kAlertPage = "<!doctype html><title>Alert</title><script>alert('hello');</script>";

// Text cut inside a character, as sites often cut it: the browser writes the half character as an escape alone.
constexpr const char* kCutPage = R"html(<!doctype html><title>Cut</title><p id="offer"></p><script>
const offer = 'Today only \u{1F525} hot'.slice(0, 12);
document.getElementById('offer').textContent = offer;
console.log(offer);
</script>)html";

class ScriptsBrowserTest : public testing::ToolTest {
 protected:
  ScriptsBrowserTest()
      : ToolTest({{"/tabs/signin.html", kSignInPage},
                  {"/tabs/alert.html", kAlertPage},
                  {"/tabs/cut.html", kCutPage}}) {}

  ToolOutcome act(const std::string& action, Value args = Value::object()) {
    args["action"] = action;
    return call(std::move(args));
  }
  // Saves the sign-in of the fixture site, then makes the browser forget it and starts a new browser run, so that
  // the next navigation to the site puts it back.
  void save_and_forget_in_browser(const std::string& address) {
    ASSERT_TRUE(act("navigate", {{"url", address + "?in"}}).ok);
    ToolOutcome saved = act("save_session");
    ASSERT_TRUE(saved.ok) << saved.message;
    EXPECT_EQ(js("document.cookie = 'sid=; max-age=0; path=/'; localStorage.clear(); return document.cookie;"), "");
    ASSERT_TRUE(act("close").ok);
    browser().registry().forget_all_pages(::browser::live::GoneReason::browser_restarted);
  }
  Value js(const std::string& script) {
    ToolOutcome out = act("exec_js", {{"script", script}});
    EXPECT_TRUE(out.ok) << script << ": " << out.message;
    return out.ok ? (*out.content)["js_result"] : Value();
  }
};

TEST_F(ScriptsBrowserTest, ExecJsValuesAndErrors) {
  ASSERT_TRUE(act("navigate", {{"url", page("/two.html")}}).ok);
  ToolOutcome sum = act("exec_js", {{"script", "return 1 + 1;"}});
  ASSERT_TRUE(sum.ok) << sum.message;
  EXPECT_EQ((*sum.content)["js_result"], 2);
  EXPECT_NE((*sum.content)["snapshot"].get<std::string>().find("two"), std::string::npos);
  EXPECT_EQ(js("1 + 1;"), nullptr);
  EXPECT_EQ(js("return 5 // the end"), 5);
  EXPECT_EQ(js("return {title: document.title, list: [1, 'a', null]};"),
            Value::parse(R"j({"title":"Two","list":[1,"a",null]})j"));

  Value thrown = js("throw new Error('boom');");
  ASSERT_TRUE(thrown.is_object());
  EXPECT_TRUE(thrown["__error"].get<std::string>().starts_with("Error: boom\n")) << thrown;
  Value rejected = js("await Promise.reject(new TypeError('no'));");
  EXPECT_TRUE(rejected["__error"].get<std::string>().starts_with("TypeError: no")) << rejected;

  ToolOutcome syntax = act("exec_js", {{"script", "return (1 + ;"}});
  EXPECT_EQ(syntax.kind, kind_failed);
  EXPECT_TRUE(syntax.message.starts_with("that script could not run: SyntaxError: ")) << syntax.message;
  EXPECT_TRUE(syntax.message.ends_with(
      ". The snippet is the body of an async function, so write plain statements and use a bare return."));
  ToolOutcome unawaited = act("exec_js", {{"script", "return Promise.reject(new Error('later'));"}});
  EXPECT_EQ(unawaited.kind, kind_failed);
  EXPECT_TRUE(unawaited.message.starts_with("that script could not run: Error: later")) << unawaited.message;
}

TEST_F(ScriptsBrowserTest, TextCutInsideACharacterAndDeepValuesComeBackAtOnce) {
  const std::string cut = "Today only \xef\xbf\xbd";  // the half character as U+FFFD
  ToolOutcome opened = act("navigate", {{"url", page("/tabs/cut.html")}});
  ASSERT_TRUE(opened.ok) << opened.message;
  ASSERT_TRUE(opened.content->contains("snapshot")) << *opened.content;
  EXPECT_NE((*opened.content)["snapshot"].get<std::string>().find(cut), std::string::npos) << *opened.content;
  EXPECT_EQ(js("return document.getElementById('offer').textContent;"), cut);
  ToolOutcome lines = act("console_messages");
  ASSERT_TRUE(lines.ok) << lines.message;
  ASSERT_EQ((*lines.content)["messages"].size(), 1u) << *lines.content;
  EXPECT_EQ((*lines.content)["messages"][0]["text"], cut);
  EXPECT_FALSE(lines.content->contains("incomplete"));

  // Nested far deeper than the program's own records, as deep as the browser writes values.
  Value deep = js("let v = 'core'; for (let i = 0; i < 290; i++) v = [v]; return v;");
  for (int i = 0; i < 290 && deep.is_array(); ++i) deep = Value(deep[0]);
  EXPECT_EQ(deep, "core");
}

TEST_F(ScriptsBrowserTest, SignInSavedPutBackListedAndForgotten) {
  const std::string address = page("/tabs/signin.html");
  const std::string site = *::browser::signin::site_key(address);

  ToolOutcome blank = act("save_session");
  EXPECT_EQ(blank.message, "there is no site open to save. Navigate to the site and sign in first.");

  ASSERT_TRUE(act("navigate", {{"url", address + "?in"}}).ok);
  ToolOutcome saved = act("save_session");
  ASSERT_TRUE(saved.ok) << saved.message;
  EXPECT_EQ((*saved.content)["saved"], site);

  // Kept protected on disk, and listed.
  auto bytes = kit::read_file(data_dir() / "browser-auth" / site / "session.json");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(kit::is_protected(*bytes));
  EXPECT_EQ(bytes->find("abc123"), std::string::npos);
  auto jars = ::browser::signin::list_jars(data_dir());
  ASSERT_EQ(jars.size(), 1u);
  EXPECT_EQ(jars[0].site, site);
  auto jar = ::browser::signin::read_jar(data_dir(), site);
  ASSERT_TRUE(jar);
  EXPECT_EQ(jar->local_storage, (std::vector<std::pair<std::string, std::string>>{{"token", "t-1"}}));
  ASSERT_EQ(jar->cookies.size(), 1u);
  EXPECT_EQ(jar->cookies[0]["value"], "abc123");

  // The browser forgets it, the tab is closed, and a new run of the browser opens the site again.
  EXPECT_EQ(js("document.cookie = 'sid=; max-age=0; path=/'; localStorage.clear(); return document.cookie;"), "");
  ASSERT_TRUE(act("close").ok);
  browser().registry().forget_all_pages(::browser::live::GoneReason::browser_restarted);

  ToolOutcome back = act("navigate", {{"url", address}});
  ASSERT_TRUE(back.ok) << back.message;
  EXPECT_EQ((*back.content)["signed_in"],
            "a saved sign-in for this site was put back, so you should already be signed in. If the page says "
            "otherwise the session has expired: sign in again and call save_session.");
  EXPECT_EQ(js("return document.getElementById('who').textContent;"), "sid=abc123 / t-1");
  // The restoring script is gone from the tab: a storage item removed now stays removed after a reload.
  EXPECT_EQ(js("localStorage.removeItem('token'); return localStorage.getItem('token');"), nullptr);
  ASSERT_TRUE(act("navigate", {{"url", page("/two.html")}}).ok);
  ASSERT_TRUE(act("navigate", {{"url", address}}).ok);
  EXPECT_EQ(js("return localStorage.getItem('token');"), nullptr);

  ToolOutcome forgotten = act("forget_session");
  ASSERT_TRUE(forgotten.ok) << forgotten.message;
  EXPECT_EQ((*forgotten.content)["forgotten"], true);
  EXPECT_EQ((*forgotten.content)["site"], site);
  EXPECT_TRUE(::browser::signin::list_jars(data_dir()).empty());
  ToolOutcome again = act("forget_session", {{"url", address}});
  EXPECT_EQ((*again.content)["forgotten"], false);
}

TEST_F(ScriptsBrowserTest, NavigationAbandonedByADialogLeavesNoRestoringScript) {
  save_and_forget_in_browser(page("/tabs/signin.html"));
  // The sign-in is put back, then the page stops to ask before it has loaded: the navigation is abandoned.
  ToolOutcome stopped = act("navigate", {{"url", page("/tabs/alert.html")}});
  ASSERT_TRUE(stopped.ok) << stopped.message;
  ASSERT_TRUE(stopped.content->contains("opened")) << *stopped.content;
  ::browser::live::TabList tabs = browser().tabs(0);
  std::optional<::browser::live::PageHandle> tab = tabs.pages.at(tabs.current);
  auto answered = run(tab->session.send("Page.handleJavaScriptDialog", {{"accept", true}}));
  ASSERT_TRUE(answered) << answered.error_text();
  EXPECT_TRUE(tab->restore_script->take() == std::nullopt);
  tab.reset();
  ASSERT_TRUE(runtime::testing::eventually([&] { return act("exec_js", {{"script", "return 1;"}}).ok; }));

  // The site's storage is cleared; the tab's next document of the site must not get the saved item again.
  EXPECT_EQ(js("localStorage.clear(); return localStorage.length;"), 0);
  ASSERT_TRUE(act("navigate", {{"url", page("/tabs/signin.html")}}).ok);
  EXPECT_EQ(js("return localStorage.getItem('token');"), nullptr);
}

}  // namespace
}  // namespace tools::browser
