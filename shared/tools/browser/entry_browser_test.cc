// The tool's entry on the real browser: tabs per conversation, close, the dialog watcher and the waiting gate, a
// vanished tab, and the lease given back on every path.
#include "shared/tools/browser/entry.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shared/browser/testing/test_listener.h"
#include "base/runtime/select.h"
#include "base/runtime/time.h"
#include "shared/tools/browser/testing/tool_fixture.h"

namespace tools::browser {
namespace {

using Value = json::Value;
using ::browser::testing::RealBrowser;

const std::map<std::string, std::string> kPages = {
    // The alert holds the document's parsing, so its load event waits for the answer.
    {"/tool/alert.html", "<!doctype html><title>Alert</title><script>alert('Hello \"you\"');</script><p>after</p>"},
};

class EntryBrowserTest : public testing::ToolTest {
 protected:
  EntryBrowserTest() : ToolTest(kPages) {}

  Value ok(Value args) {
    ToolOutcome out = call(args);
    EXPECT_TRUE(out.ok) << args.dump() << ": " << out.message;
    return out.content.value_or(Value());
  }
  // The registry's counts and the conversation's tabs: {tabs, busy tabs, opening, closing}.
  struct Counts {
    std::size_t tabs = 0;
    std::size_t busy = 0;
    std::uint64_t opening = 0;
    std::uint64_t closing = 0;
    bool operator==(const Counts&) const = default;
  };
  Counts counts(std::uint64_t conversation) {
    ::browser::live::Tables t = browser().snapshot();
    Counts c{0, 0, t.opening, t.closing};
    if (auto it = t.conversations.find(conversation); it != t.conversations.end()) {
      c.tabs = it->second.pages.size();
      for (const ::browser::live::LivePage& p : it->second.pages) c.busy += p.busy ? 1 : 0;
    }
    return c;
  }
  std::string current_target(std::uint64_t conversation) {
    ::browser::live::TabList tabs = browser().tabs(conversation);
    return tabs.pages.empty() ? std::string() : tabs.pages[tabs.current].session.targetId;
  }
};

TEST_F(EntryBrowserTest, ConversationsHaveTheirOwnTabsAndCloseEndsThem) {
  ok({{"action", "navigate"}, {"url", page("/one.html")}, {"conversation", 1}});
  ok({{"action", "navigate"}, {"url", page("/two.html")}, {"conversation", 2}});
  EXPECT_NE(current_target(1), current_target(2));
  EXPECT_NE(ok({{"action", "snapshot"}, {"conversation", 1}})["snapshot"].get<std::string>().find("to the part"),
            std::string::npos);
  EXPECT_NE(ok({{"action", "snapshot"}, {"conversation", 2}})["snapshot"].get<std::string>().find("two"),
            std::string::npos);
  EXPECT_EQ(counts(1), (Counts{1, 0, 0, 0}));

  EXPECT_EQ(ok({{"action", " close "}, {"conversation", 1}}), (Value{{"closed", true}}));
  EXPECT_EQ(counts(1), (Counts{0, 0, 0, 0}));
  EXPECT_EQ(ok({{"action", "close"}, {"conversation", 1}}), (Value{{"closed", false}}));
  // Conversation 2 keeps its tab; conversation 1 starts again on a blank one.
  EXPECT_EQ(counts(2).tabs, 1u);
  EXPECT_EQ(ok({{"action", "snapshot"}, {"conversation", 1}}), (Value{{"snapshot", ""}}));
}

TEST_F(EntryBrowserTest, ABusyTabIsNeverShared) {
  ok({{"action", "navigate"}, {"url", page("/two.html")}, {"conversation", 12}});
  std::string first = current_target(12);
  {
    // Another call of the conversation holds its tab: this one gets a tab of its own, which stays current.
    std::optional<::browser::live::PageLease> held = browser().registry().lease(12, 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(ok({{"action", "snapshot"}, {"conversation", 12}}), (Value{{"snapshot", ""}}));
    EXPECT_NE(current_target(12), first);
    EXPECT_EQ(counts(12), (Counts{2, 1, 0, 0}));
  }
  EXPECT_EQ(counts(12), (Counts{2, 0, 0, 0}));
  EXPECT_EQ(ok({{"action", "snapshot"}, {"conversation", 12}}), (Value{{"snapshot", ""}}));

  // close takes the tabs out even while a call holds one; that call's lease is given back without effect.
  std::optional<::browser::live::PageLease> held = browser().registry().lease(12, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(ok({{"action", "close"}, {"conversation", 12}}), (Value{{"closed", true}}));
  EXPECT_EQ(counts(12), (Counts{0, 0, 0, 0}));
  held.reset();
  EXPECT_EQ(counts(12), (Counts{0, 0, 0, 0}));
}

TEST_F(EntryBrowserTest, ADialogAbandonsTheActionAndHoldsTheNextUntilAnswered) {
  Value opened = ok({{"action", "navigate"}, {"url", page("/tool/alert.html")}, {"conversation", 3}});
  EXPECT_EQ(opened.dump(),
            R"({"note":"that worked, and the page has stopped to ask something. Nothing else can happen until it is )"
            R"(answered: use action handle_dialog.","opened":"a alert dialog saying \"Hello \\\"you\\\"\""})");
  EXPECT_EQ(counts(3), (Counts{1, 0, 0, 0}));  // the lease was given back

  const std::string gate =
      "the page is waiting on a alert dialog saying \"Hello \\\"you\\\"\" and nothing else can happen until it is "
      "answered. Use action handle_dialog to answer it.";
  EXPECT_EQ(call({{"action", "snapshot"}, {"conversation", 3}}), ToolOutcome::failed(gate));
  EXPECT_EQ(call({{"action", "file_upload"}, {"conversation", 3}}), ToolOutcome::failed(gate));
  EXPECT_EQ(counts(3), (Counts{1, 0, 0, 0}));

  // Answered from outside the tool: the recorder sees it close and the tab takes actions again.
  std::optional<::browser::live::PageLease> lease = browser().registry().lease(3, 0);
  ASSERT_TRUE(lease);
  kit::Result<Value> answered =
      run(lease->handle().session.send("Page.handleJavaScriptDialog", Value{{"accept", true}}));
  ASSERT_TRUE(answered) << answered.error_text();
  std::shared_ptr<::browser::live::PageState> state = lease->handle().state;
  lease.reset();
  ASSERT_TRUE(runtime::testing::eventually([&] { return !state->waiting(); }));
  Value after = ok({{"action", "snapshot"}, {"conversation", 3}});
  EXPECT_NE(after["snapshot"].get<std::string>().find("after"), std::string::npos) << after.dump();
}

TEST_F(EntryBrowserTest, ATabClosedToMakeRoomIsReportedOnceThenAFreshTab) {
  ok({{"action", "navigate"}, {"url", page("/two.html")}, {"conversation", 10}});
  // Nine more conversations fill the budget of ten; the eleventh evicts the tab used longest ago.
  for (std::uint64_t c = 11; c <= 20; ++c) ok({{"action", "snapshot"}, {"conversation", c}});
  EXPECT_EQ(counts(10), (Counts{0, 0, 0, 0}));
  EXPECT_EQ(call({{"action", "snapshot"}, {"conversation", 10}}),
            ToolOutcome::bad_arguments("this page was closed to make room while nothing was happening on it, so "
                                       "there is nothing here now. Navigate again to carry on."));
  EXPECT_EQ(ok({{"action", "snapshot"}, {"conversation", 10}}), (Value{{"snapshot", ""}}));
  EXPECT_EQ(counts(10), (Counts{1, 0, 0, 0}));
}

TEST_F(EntryBrowserTest, ATabGoneWithItsBrowserIsReportedOnceThenAFreshTab) {
  ok({{"action", "navigate"}, {"url", page("/two.html")}, {"conversation", 5}});
  RealBrowser::instance().restart();
  ASSERT_TRUE(RealBrowser::instance().running()) << RealBrowser::instance().why();
  EXPECT_EQ(call({{"action", "snapshot"}, {"conversation", 5}}),
            ToolOutcome::bad_arguments("the browser was restarted, and this page with it, so there is nothing here "
                                       "now. Navigate again to carry on."));
  EXPECT_EQ(ok({{"action", "snapshot"}, {"conversation", 5}}), (Value{{"snapshot", ""}}));
  // navigate and navigate_back are not refused: they carry on where the tab vanished.
  ok({{"action", "navigate"}, {"url", page("/one.html")}, {"conversation", 7}});
  RealBrowser::instance().restart();
  Value report = ok({{"action", "navigate"}, {"url", page("/two.html")}, {"conversation", 7}});
  EXPECT_EQ(report["title"], "Two");
  EXPECT_EQ(counts(7), (Counts{1, 0, 0, 0}));
}

TEST_F(EntryBrowserTest, ACancelledCallLeavesTheCountsRight) {
  // A server that takes the image's request and never answers it.
  ::browser::testing::Listener silent({.pieces = {}, .then_hold = true, .read_request = false});
  // The image never loads, so the navigation waits for its load event until the call is cancelled.
  const std::string address = "data:text/html,<title>Slow</title><img src=\"http://127.0.0.1:" +
                              std::to_string(silent.port()) + "/never.png\">";
  struct Row {
    const char* name;
    bool tab_first;  // the conversation has a tab already, else the call opens one
    std::function<bool(const Counts&)> reached;
  };
  const Row rows[] = {
      {"while the tab is leased", true, [](const Counts& c) { return c.busy > 0; }},
      {"while a tab is being opened", false, [](const Counts& c) { return c.opening > 0; }},
  };
  std::uint64_t conversation = 30;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++conversation;
    if (row.tab_first) ok({{"action", "snapshot"}, {"conversation", conversation}});
    auto reached = [&]() -> runtime::Awaitable<void> {
      while (!row.reached(counts(conversation))) co_await runtime::sleep(std::chrono::milliseconds(1));
    };
    auto calling = tools::browser::run(
        shared_browser(), Args(Value{{"action", "navigate"}, {"url", address}, {"conversation", conversation}}));
    auto first = run(runtime::select(std::move(calling), reached()));
    EXPECT_EQ(first.index(), 1u);
    Counts after = counts(conversation);
    EXPECT_EQ(after.busy, 0u);
    EXPECT_EQ(after.opening, 0u);
    // A tab the browser made for the abandoned call is closed as an orphan, a moment later.
    EXPECT_TRUE(runtime::testing::eventually([&] { return counts(conversation).closing == 0; }))
        << "closing " << counts(conversation).closing;
    // The conversation carries on.
    EXPECT_TRUE(ok({{"action", "snapshot"}, {"conversation", conversation}}).contains("snapshot"));
  }
}

}  // namespace
}  // namespace tools::browser
