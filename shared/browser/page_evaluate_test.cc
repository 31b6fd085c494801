#include "shared/browser/page_evaluate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "shared/browser/inject.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace browser::page {
namespace {

using Value = nlohmann::json;
using devtools_peer::Peer;

TEST(InstallScriptTest, WrapsTheScriptAndTheOptions) {
  std::string s = inject::install_script();
  const std::string head = "window.__qelInjected = (() => {\n  const module = {};\n";
  const std::string tail =
      "\n  return new (module.exports.InjectedScript())(globalThis, "
      R"j({"browserName":"chromium","customEngines":[],"isUnderTest":false,"isUtilityWorld":false,)j"
      R"j("sdkLanguage":"javascript","shouldPrependErrorPrefix":false,"stableRafCount":1,)j"
      R"j("testIdAttributeName":"data-testid"});)j"
      "\n})();";
  ASSERT_EQ(s.size(), head.size() + inject::builtin_script().size() + tail.size());
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_EQ(s.substr(head.size(), inject::builtin_script().size()), inject::builtin_script());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
}

TEST(ExceptionTextTest, FirstLineOfTheReport) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
      {R"j({"result":{"type":"number","value":1}})j", std::nullopt},
      {R"j({"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: a\nb\n    at x"}}})j", "Error: a"},
      {R"j({"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: a\r\nb"}}})j", "Error: a"},
      {R"j({"exceptionDetails":{"text":"Uncaught boom","exception":{"type":"string","value":"boom"}}})j",
       "Uncaught boom"},
      {R"j({"exceptionDetails":{"text":""}})j", ""},
      {R"j({"exceptionDetails":{"exception":{"description":5}}})j", "the page threw something with no description"},
      {R"j({"exceptionDetails":null})j", "the page threw something with no description"},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(inject::exception_text(Value::parse(reply)), want) << reply;
}

class EvaluateTest : public runtime::testing::RuntimeTest {
 protected:
  // Evaluates `snippet` with the peer answering the presence test `typeof_answer` and the other commands by
  // `reply`; gives the result and the expressions sent.
  kit::Result<Value> evaluate_with(const char* typeof_answer, Value reply, std::vector<std::string>& sent) {
    Peer peer;
    peer.on("Runtime.evaluate", [&](const Value& c) {
      const std::string e = c["params"]["expression"];
      if (e == "typeof window.__qelInjected") return Peer::result(c, {{"result", {{"type", "string"}, {"value", typeof_answer}}}});
      if (e.starts_with("window.__qelInjected = ")) return Peer::result(c, {{"result", {{"type", "object"}}}});
      return Peer::result(c, reply);
    });
    kit::Result<Value> r = kit::error("not run");
    {
      auto c = run(cdp::Connection::connect(peer.url()));
      EXPECT_TRUE(c) << c.error_text();
      r = run(evaluate(cdp::Session{"T", "S", *c}, "return 1 + 1;"));
    }
    for (const auto& f : peer.received()) {
      auto v = Value::parse(f);
      std::string e = v["params"]["expression"];
      sent.push_back(e.size() > 60 ? e.substr(0, 23) : e);
      if (e.starts_with("(async")) {
        EXPECT_EQ(v["params"], Value::parse(R"j({"expression":"(async (s) => { return 1 + 1; })(window.__qelInjected)",
                                               "awaitPromise":true,"returnByValue":true})j"));
      }
    }
    EXPECT_TRUE(runtime::testing::eventually([&] { return peer.open_connections() == 0; }));
    return r;
  }
};

TEST_F(EvaluateTest, FreshDocumentGetsTheObjectFirst) {
  std::vector<std::string> sent;
  auto r = evaluate_with("undefined", {{"result", {{"type", "number"}, {"value", 2}}}}, sent);
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(sent, (std::vector<std::string>{"typeof window.__qelInjected", "window.__qelInjected = ",
                                            "(async (s) => { return 1 + 1; })(window.__qelInjected)"}));
}

TEST_F(EvaluateTest, KnownDocumentTakesTwoCommandsAndUndefinedIsNull) {
  std::vector<std::string> sent;
  auto r = evaluate_with("object", {{"result", {{"type", "undefined"}}}}, sent);
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(EvaluateTest, SnippetExceptionIsItsFirstLine) {
  std::vector<std::string> sent;
  auto r = evaluate_with(
      "object",
      Value::parse(R"j({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught (in promise)",
                      "exception":{"description":"TypeError: x is not a function\n    at <anonymous>:1:3"}}})j"),
      sent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "TypeError: x is not a function");
}

TEST_F(EvaluateTest, RefusedInstallation) {
  Peer peer;
  peer.on("Runtime.evaluate", [&](const Value& c) {
    const std::string e = c["params"]["expression"];
    if (e.starts_with("typeof")) return Peer::result(c, {{"result", {{"type", "undefined"}}}});
    return Peer::result(c, Value::parse(R"j({"result":{},"exceptionDetails":{"text":"Uncaught",
                                           "exception":{"description":"SyntaxError: bad\n more"}}})j"));
  });
  {
    auto c = run(cdp::Connection::connect(peer.url()));
    ASSERT_TRUE(c) << c.error_text();
    auto r = run(evaluate(cdp::Session{"T", "S", *c}, "return 1;"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error_text(), "the page would not take the automation script: SyntaxError: bad");
  }
  EXPECT_EQ(peer.received().size(), 2u);
  EXPECT_TRUE(runtime::testing::eventually([&] { return peer.open_connections() == 0; }));
}

}  // namespace
}  // namespace browser::page
