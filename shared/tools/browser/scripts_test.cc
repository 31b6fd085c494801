#include "shared/tools/browser/scripts.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "shared/browser/live_browser.h"
#include "shared/browser/signin.h"
#include "base/kit/files.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/frame.h"
#include "tests/temp_dir.h"

namespace tools::browser {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;
using devtools_peer::Peer;

TEST(ExecJsExpressionTest, SnippetUnchangedInsideTheWrapper) {
  EXPECT_EQ(exec_js_expression(" return 5 // five"),
            "(async () => { try {  return 5 // five \n } catch (e) {          return { __error: String((e && e.stack) "
            "|| e) }; } })()");
}

// The script and sign-in actions against the stand-in DevTools endpoint.
class ScriptActionsTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    peer_.on("Runtime.evaluate", [this](const Value& c) {
      const std::string e = c["params"]["expression"];
      if (!e.starts_with("(async () => { try {")) return Peer::error(c, "no snapshot in this test");
      evaluated_.push_back(c);
      if (evaluate_) return evaluate_(c);
      return Peer::result(c, {{"result", {{"type", "number"}, {"value", 2}}}});
    });
    peer_.on("Target.getTargetInfo", [this](const Value& c) {
      if (address_.empty()) return Peer::error(c, "No target with given id found");
      return Peer::result(c, {{"targetInfo", {{"url", address_}, {"title", "T"}}}});
    });
    peer_.on("Storage.getCookies", [](const Value& c) {
      return Peer::result(c, {{"cookies", {{{"name", "sid"}, {"value", "1"}, {"domain", "site.test"}}}}});
    });
    peer_.on("DOMStorage.getDOMStorageItems",
             [](const Value& c) { return Peer::result(c, {{"entries", {{"k", "v"}}}}); });
    auto c = run(::browser::cdp::Connection::connect(peer_.url()));
    ASSERT_TRUE(c) << c.error_text();
    handle_.emplace(::browser::live::PageHandle{::browser::cdp::Session{"T", "S", *c}, std::make_shared<::browser::live::PageState>(),
                               std::make_shared<::browser::live::RestoreSlot>()});
    use_state(data_.path());
  }
  void TearDown() override {
    handle_.reset();
    browser_.reset();
    // The connection's socket task ends once its last handle is gone: wait for it, so none outlives the test.
    EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.open_connections() == 0; }));
  }
  void use_state(std::optional<fs::path> state) {
    browser_ = std::make_unique<::browser::live::Browser>(ex(), std::move(state), ::browser::live::BrowserSource{});
  }
  ToolOutcome call(const std::string& action, Value args = Value::object()) {
    std::optional<::browser::live::PageLease> lease = browser_->registry().enter_page(1, *handle_, true);
    ActionCall c{std::move(args), *lease, action, 1, *browser_};
    return run(act(c));
  }

  Peer peer_;
  std::function<std::vector<std::string>(const Value&)> evaluate_;
  std::vector<Value> evaluated_;
  std::string address_ = "http://site.test/home";
  tests::TempDir data_;
  std::unique_ptr<::browser::live::Browser> browser_;
  std::optional<::browser::live::PageHandle> handle_;
};

TEST_F(ScriptActionsTest, ExecJsSendsTheWrappedSnippetAndAnswersItsValue) {
  ToolOutcome out = call("exec_js", {{"script", "return 1 + 1;"}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ((*out.content)["js_result"], 2);
  ASSERT_EQ(evaluated_.size(), 1u);
  EXPECT_EQ(evaluated_[0]["sessionId"], "S");
  EXPECT_EQ(evaluated_[0]["params"], Value({{"expression", exec_js_expression("return 1 + 1;")},
                                            {"awaitPromise", true},
                                            {"returnByValue", true}}));
}

TEST_F(ScriptActionsTest, ExecJsAnswers) {
  const struct {
    const char* name;
    Value reply;  // the result of Runtime.evaluate; null: refused
    bool ok;
    Value value;
    std::string message;
  } cases[] = {
      {"undefined is null", {{"result", {{"type", "undefined"}}}}, true, nullptr, ""},
      {"an object by value", {{"result", {{"type", "object"}, {"value", {{"a", {1, 2}}}}}}}, true, {{"a", {1, 2}}}, ""},
      {"a caught error is a value", {{"result", {{"type", "object"}, {"value", {{"__error", "Error: x\n at y"}}}}}},
       true, {{"__error", "Error: x\n at y"}}, ""},
      {"an exception",
       {{"result", {{"type", "object"}}},
        {"exceptionDetails",
         {{"text", "Uncaught"}, {"exception", {{"description", "SyntaxError: Unexpected end of input\n  at z"}}}}}},
       false, nullptr,
       "that script could not run: SyntaxError: Unexpected end of input. The snippet is the body of an async "
       "function, so write plain statements and use a bare return."},
      {"refused", nullptr, false, nullptr, "Cannot find context with specified id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    evaluate_ = [&](const Value& command) {
      if (c.reply.is_null()) return Peer::error(command, "Cannot find context with specified id");
      return Peer::result(command, c.reply);
    };
    ToolOutcome out = call("exec_js", {{"script", "x"}});
    EXPECT_EQ(out.ok, c.ok) << out.message;
    if (c.ok) {
      EXPECT_EQ((*out.content)["js_result"], c.value);
    } else {
      EXPECT_EQ(out.kind, kind_failed);
      EXPECT_EQ(out.message, c.message);
    }
  }
}

TEST_F(ScriptActionsTest, ExecJsGivesUpAfterItsLimit) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.browser_tool.exec_js = std::chrono::seconds(1); });
  evaluate_ = [](const Value&) { return std::vector<std::string>{}; };  // never answers
  ToolOutcome out = call("exec_js", {{"script", "await new Promise(() => {});"}});
  EXPECT_EQ(out.kind, kind_failed);
  EXPECT_EQ(out.message,
            "the script was still running after 1s and was given up on. Scripts that wait should poll on a bounded "
            "timer rather than blocking.");
}

TEST_F(ScriptActionsTest, ExecJsRefusesMissingScripts) {
  const struct {
    Value args;
    std::string message;
  } cases[] = {
      {Value::object(), "no script to run"},
      {{{"script", nullptr}}, "no script to run"},
      {{{"script", "   "}}, "no script to run"},
      {{{"script", " \n\t\u00a0"}}, "no script to run"},
      {{{"script", 5}}, "the arguments are not the shape this tool takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolOutcome out = call("exec_js", c.args);
    EXPECT_EQ(out.kind, kind_bad_arguments);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_TRUE(evaluated_.empty());
}

TEST_F(ScriptActionsTest, SaveSessionKeepsThePagesSite) {
  ToolOutcome out = call("save_session", {{"url", "http://ignored.test/"}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(*out.content, Value({{"saved", "site.test"},
                                 {"note", "this sign-in is kept on this computer and put back the next time the site "
                                          "is opened, including after the application is closed. Use forget_session "
                                          "to sign out."}}));
  auto jar = ::browser::signin::read_jar(data_.path(), "site.test");
  ASSERT_TRUE(jar);
  EXPECT_EQ(jar->origin, "http://site.test");
}

TEST_F(ScriptActionsTest, SaveSessionRefusals) {
  const std::string no_site = "there is no site open to save. Navigate to the site and sign in first.";
  const struct {
    const char* address;
    std::string kind;
    std::string message;
  } cases[] = {
      {"about:blank", std::string(kind_bad_arguments), no_site},
      {"about:srcdoc", std::string(kind_bad_arguments), no_site},
      {"  ", std::string(kind_bad_arguments), no_site},
      {"", std::string(kind_failed), "No target with given id found"},
      {"data:text/html,hi", std::string(kind_bad_arguments), "that is not an address with a site in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    address_ = c.address;
    ToolOutcome out = call("save_session");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_FALSE(fs::exists(data_.path() / "browser-auth"));
  use_state(std::nullopt);
  address_ = "http://site.test/";
  EXPECT_EQ(call("save_session").message, "this installation does not know where it keeps its files");
}

TEST_F(ScriptActionsTest, ForgetSessionOnceThenNothing) {
  ASSERT_TRUE(call("save_session").ok);
  address_ = "about:blank";  // the url given wins over the page
  ToolOutcome first = call("forget_session", {{"url", "  http://SITE.test/other  "}});
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(*first.content, Value({{"forgotten", true},
                                   {"site", "site.test"},
                                   {"note", "the saved sign-in is gone from this computer. The page open right now is "
                                            "still signed in until it is closed or navigated away from."}}));
  EXPECT_FALSE(fs::exists(data_.path() / "browser-auth" / "site.test"));
  address_ = "http://site.test/";
  ToolOutcome second = call("forget_session");
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(*second.content, Value({{"forgotten", false},
                                    {"site", "site.test"},
                                    {"note", "there was no saved sign-in for that site."}}));
}

TEST_F(ScriptActionsTest, ForgetSessionRefusals) {
  fs::create_directories(data_.path() / "browser-auth" / "keep.test");
  const std::string no_site = "no site to forget. Give a url, or do this on the site's own page.";
  const struct {
    Value args;
    const char* address;
    std::string kind;
    std::string message;
  } cases[] = {
      {Value::object(), "about:blank", std::string(kind_bad_arguments), no_site},
      {{{"url", "   "}}, "about:blank", std::string(kind_bad_arguments), no_site},
      {{{"url", "http://../"}}, "http://site.test/", std::string(kind_bad_arguments), no_site},
      {{{"url", "http://./"}}, "http://site.test/", std::string(kind_bad_arguments), no_site},
      {Value::object(), "", std::string(kind_failed), "No target with given id found"},
      {{{"url", 3}}, "http://site.test/", std::string(kind_bad_arguments),
       "the arguments are not the shape this tool takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + " " + c.address);
    address_ = c.address;
    ToolOutcome out = call("forget_session", c.args);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_TRUE(fs::exists(data_.path() / "browser-auth" / "keep.test"));
  use_state(std::nullopt);
  ToolOutcome out = call("forget_session", {{"url", "http://site.test/"}});
  EXPECT_EQ(out.kind, kind_failed);
  EXPECT_EQ(out.message, "this installation does not know where it keeps its files");
}

}  // namespace
}  // namespace tools::browser
