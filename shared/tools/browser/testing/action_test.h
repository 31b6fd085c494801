// Test support for the browser tool's page actions: the tool test fixture with the test's own fixture pages, and
// looks into the conversation's current tab from outside the tool (a script's value, the events a page logged in
// window.__log, the tab's DevTools session). Used only by tests. Thread safety: one test thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/browser/page_evaluate.h"
#include "shared/browser/live.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "shared/tools/browser/testing/tool_fixture.h"

namespace tools::browser::testing {

class ActionTest : public ToolTest {
 protected:
  explicit ActionTest(std::map<std::string, std::string> pages) : ToolTest(std::move(pages)) {}

  // The current tab of conversation 0 (the conversation of every call that names none).
  ::browser::live::PageHandle current_tab() {
    ::browser::live::TabList tabs = browser().tabs(0);
    return tabs.pages.at(tabs.current);
  }
  // A snippet's value in the current tab (null when it fails, with the failure reported).
  json::Value eval(const std::string& snippet) {
    kit::Result<json::Value> r = run(::browser::page::evaluate(current_tab().session, snippet));
    EXPECT_TRUE(r) << snippet << ": " << r.error_text();
    return r ? *r : json::Value();
  }
  // What the page logged since the last look.
  std::vector<std::string> log() { return eval("return window.__log.splice(0);").get<std::vector<std::string>>(); }
  // The call's content, after checking that it succeeded.
  json::Value content_of(const ToolOutcome& out) {
    EXPECT_TRUE(out.ok) << out.kind << ": " << out.message;
    return out.content.value_or(json::Value());
  }
  // Closes the current tab behind the tool's back and waits until the browser no longer lists it: a command sent
  // to it before then may still be answered.
  void close_tab() {
    ::browser::live::PageHandle tab = current_tab();
    kit::Result<json::Value> closed =
        run(tab.session.connection.send("Target.closeTarget", {{"targetId", tab.session.targetId}}));
    ASSERT_TRUE(closed) << closed.error_text();
    EXPECT_TRUE(runtime::testing::eventually([&] {
      kit::Result<json::Value> targets = run(tab.session.connection.send("Target.getTargets", json::Value::object()));
      if (!targets) return false;
      for (const json::Value& t : targets->value("targetInfos", json::Value::array()))
        if (t.value("targetId", "") == tab.session.targetId) return false;
      return true;
    })) << "the closed tab is still listed";
  }
  // Opens a fixture page in conversation 0's tab.
  void open(const std::string& path) {
    ToolOutcome out = call({{"action", "navigate"}, {"url", page(path)}});
    ASSERT_TRUE(out.ok) << out.message;
  }
};

// The outcome as one line for messages: "ok {...}" or "{kind}: {message}".
inline std::string describe(const ToolOutcome& out) {
  return out.ok ? "ok " + json::write(out.content.value_or(json::Value())) : std::string(out.kind) + ": " + out.message;
}

}  // namespace tools::browser::testing
