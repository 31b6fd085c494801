#include "shared/browser/live_browser.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace browser::live {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using devtools_peer::Peer;

// A stand-in browser that opens tabs T1, T2, ... with sessions S1, S2, ...
void act_as_browser(Peer& peer) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  peer.on("Target.createTarget", [counter](const json& c) {
    return Peer::result(c, {{"targetId", "T" + std::to_string(++*counter)}});
  });
  peer.on("Target.attachToTarget", [](const json& c) {
    std::string target = c["params"]["targetId"];
    return Peer::result(c, {{"sessionId", "S" + target.substr(1)}});
  });
}

std::vector<std::string> closed_targets(const Peer& peer) {
  std::vector<std::string> out;
  for (const std::string& f : peer.received()) {
    json frame = json::parse(f);
    if (frame["method"] == "Target.closeTarget") out.push_back(frame["params"]["targetId"]);
  }
  return out;
}

class AttachTest : public runtime::testing::RuntimeTest {
 protected:
  AttachTest() { act_as_browser(peer_); }
  void TearDown() override {
    still_answers_ = nullptr;  // it holds the connection it asks
    browser_.reset();
    EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.open_connections() == 0; }));
  }

  // A browser whose supervisor answers with `*url`, installed unless `installed` is false.
  void make(std::optional<std::filesystem::path> dir = std::filesystem::path("/data"), bool installed = true) {
    BrowserSource source;
    source.executable = [installed](const std::filesystem::path& d) -> std::optional<std::filesystem::path> {
      if (!installed) return std::nullopt;
      return d / "browser" / "headless-shell";
    };
    source.ensure_running = [this](std::filesystem::path exe, std::filesystem::path profile, StillAnswers still)
        -> runtime::Awaitable<kit::Result<std::string>> {
      asked_.push_back(exe.string() + " " + profile.string());
      still_answers_ = std::move(still);
      co_return url_;
    };
    browser_ = std::make_unique<Browser>(ex(), std::move(dir), std::move(source), PageSetup{"/* script */", {}});
  }
  kit::Result<PageHandle> open_tab(std::int64_t conversation) {
    kit::Result<cdp::Connection> c = run(browser_->ensure_browser());
    if (!c) return c.error();
    auto reserved = browser_->registry().reserve_tab();
    if (!reserved) return reserved.error();
    kit::Result<PageHandle> h = run(browser_->open_page(*c));
    if (h) browser_->registry().enter_page(conversation, *h, false);
    return h;
  }
  Tables snapshot() { return browser_->snapshot(); }


  Peer peer_;
  std::string url_ = peer_.url();
  std::vector<std::string> asked_;
  StillAnswers still_answers_;  // as the last ensure_browser handed it to the supervisor
  std::unique_ptr<Browser> browser_;
};

TEST_F(AttachTest, EnsuringTheBrowserNeedsAStateFolderAndAnInstalledBrowser) {
  make(std::nullopt);
  kit::Result<cdp::Connection> none = run(browser_->ensure_browser());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error_text(), "this installation does not know where it keeps its files");
  make("/data", false);
  kit::Result<cdp::Connection> missing = run(browser_->ensure_browser());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(),
            "the browser is not on this computer yet. It downloads itself the first time the application runs; if "
            "this persists, the download did not finish.");
  EXPECT_FALSE(run(browser_->reconnect()));  // nothing attached
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(peer_.connections(), 0);
}

TEST_F(AttachTest, TheSupervisorsAddressIsConnectedToOnceAndReused) {
  make();
  kit::Result<cdp::Connection> a = run(browser_->ensure_browser());
  ASSERT_TRUE(a) << a.error_text();
  kit::Result<cdp::Connection> b = run(browser_->ensure_browser());
  ASSERT_TRUE(b);
  EXPECT_TRUE(*a == *b);
  // The peer counts a connection once its side of the upgrade has finished, which can come just after ours.
  EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.connections() >= 1; }));
  EXPECT_EQ(peer_.connections(), 1);
  EXPECT_EQ(asked_.front(), "/data/browser/headless-shell /data/browser-profile");
  std::optional<cdp::Connection> c = run(browser_->reconnect());
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c == *a);
}

// The supervisor's second opinion on a browser whose endpoint probe ran out: a bare command on the connection held,
// within the limit given. A reply or a refusal is an answer; silence, a lost connection or no connection is none.
TEST_F(AttachTest, TheSupervisorCanAskTheConnectionHeldWhetherTheBrowserAnswers) {
  make();
  ASSERT_TRUE(run(browser_->ensure_browser()));
  ASSERT_TRUE(still_answers_);
  EXPECT_FALSE(run(still_answers_(5s))) << "asked before any connection was held";
  ASSERT_TRUE(run(browser_->ensure_browser()));  // now with the connection of the first call held
  struct Case {
    const char* name;
    std::function<void()> set_up;
    bool answers;
    bool lost;  // the connection is gone, so the command may never reach the peer
  };
  const Case cases[] = {
      {"replies", [] {}, true, false},
      {"refuses", [&] { peer_.on("Browser.getVersion", [](const json& c) { return Peer::error(c, "no"); }); }, true,
       false},
      {"stays silent", [&] { peer_.on("Browser.getVersion", [](const json&) { return std::vector<std::string>{}; }); },
       false, false},
      {"drops the connection", [&] { peer_.drop(); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    std::size_t before = peer_.received().size();
    EXPECT_EQ(run(still_answers_(c.answers ? 5s : 200ms)), c.answers);
    if (c.lost) continue;
    // A command that got no answer within its limit may reach the peer only after it, on a loaded machine.
    ASSERT_TRUE(runtime::testing::eventually([&] { return peer_.received().size() >= before + 1; }));
    std::vector<std::string> frames = peer_.received();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(json::parse(frames.back())["method"], "Browser.getVersion");
    EXPECT_EQ(json::parse(frames.back())["params"], json::object());
  }
}

TEST_F(AttachTest, OpeningATabSendsItsEightCommandsInOrder) {
  make();
  kit::Result<PageHandle> tab = open_tab(1);
  ASSERT_TRUE(tab) << tab.error_text();
  EXPECT_EQ(tab->session.targetId, "T1");
  EXPECT_EQ(tab->session.sessionId, "S1");
  std::vector<std::string> frames = peer_.received();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0], R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})");
  EXPECT_EQ(frames[1], R"({"id":2,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T1"}})");
  EXPECT_EQ(frames[2], R"({"id":3,"method":"Page.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(frames[3], R"({"id":4,"method":"Runtime.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(frames[4], R"({"id":5,"method":"Log.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(frames[5], R"({"id":6,"method":"Network.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(frames[6], R"({"id":7,"method":"Page.setInterceptFileChooserDialog","params":{"enabled":true},"sessionId":"S1"})");
  EXPECT_EQ(frames[7],
            R"({"id":8,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"/* script */"},"sessionId":"S1"})");
  EXPECT_EQ(snapshot().opening, 0u);
}

TEST_F(AttachTest, ATabThatFailsWhileBeingPreparedIsKeptAsAnOrphan) {
  make();
  peer_.on("Runtime.enable", [](const json& c) { return Peer::error(c, "Runtime.enable is not allowed here"); });
  kit::Result<PageHandle> tab = open_tab(1);
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error_text(), "Runtime.enable is not allowed here");
  Tables t = snapshot();
  EXPECT_EQ(t.opening, 0u);
  EXPECT_EQ(t.orphans, std::vector<std::string>{"T1"});

  peer_.on("Target.createTarget", [](const json& c) { return Peer::result(c, {{"id", "T9"}}); });
  kit::Result<PageHandle> nameless = open_tab(1);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error_text(), "the browser opened a page and did not say which");
  EXPECT_EQ(snapshot().opening, 0u);
}

// A call abandoned while its tab is being opened (its tool call cancelled) leaves no tab behind: the tab, also one
// the browser makes only after the call has gone, is kept as an orphan and closed.
TEST_F(AttachTest, TheTabOfAnAbandonedCallIsClosed) {
  struct Case {
    const char* unanswered;  // the command the call is waiting on when it is abandoned
  } cases[] = {{"Target.createTarget"}, {"Target.attachToTarget"}, {"Runtime.enable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unanswered);
    Peer peer;
    act_as_browser(peer);
    auto held = std::make_shared<std::atomic<std::int64_t>>(0);
    peer.on(c.unanswered, [held](const json& command) {
      *held = command["id"].get<std::int64_t>();
      return std::vector<std::string>{};
    });
    url_ = peer.url();
    make();
    runtime::TaskHandle<kit::Result<PageHandle>> opening;
    {
      kit::Result<cdp::Connection> connection = run(browser_->ensure_browser());
      ASSERT_TRUE(connection) << connection.error_text();
      ASSERT_TRUE(browser_->registry().reserve_tab());
      opening = runtime::spawn(ex(), browser_->open_page(*connection));
    }
    ASSERT_TRUE(runtime::testing::eventually([&] { return *held != 0; }));
    opening.cancel();
    EXPECT_FALSE(run(opening.join()));
    browser_->registry().cancel_reservation();  // the caller's part of an abandoned call
    if (std::string(c.unanswered) == "Target.createTarget")
      peer.send(json{{"id", held->load()}, {"result", {{"targetId", "T1"}}}}.dump());  // the tab comes late

    EXPECT_TRUE(runtime::testing::eventually([&] { return closed_targets(peer) == std::vector<std::string>{"T1"}; }));
    EXPECT_TRUE(runtime::testing::eventually([&] {
      Tables t = snapshot();
      return t.orphans.empty() && t.closing == 0 && t.opening == 0;
    }));
    browser_.reset();  // before `peer` goes
    EXPECT_TRUE(runtime::testing::eventually([&] { return peer.open_connections() == 0; }));
  }
}

TEST_F(AttachTest, ALostConnectionForgetsTheTabsAsOrphansAndClosesThemOnReconnecting) {
  make();
  ASSERT_TRUE(open_tab(1));
  ASSERT_TRUE(open_tab(2));
  peer_.drop();
  ASSERT_TRUE(runtime::testing::eventually([&] { return peer_.connections() == 1; }));
  std::optional<cdp::Connection> c;
  ASSERT_TRUE(runtime::testing::eventually([&] {
    c = run(browser_->reconnect());
    return c && peer_.connections() == 2;
  }));
  EXPECT_EQ(browser_->registry().take_gone(1), GoneReason::connection_lost);
  EXPECT_EQ(browser_->registry().take_gone(2), GoneReason::connection_lost);
  ASSERT_TRUE(runtime::testing::eventually([&] { return closed_targets(peer_).size() == 2; }));
  std::vector<std::string> closed = closed_targets(peer_);
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"T1", "T2"}));
  ASSERT_TRUE(runtime::testing::eventually([&] { return snapshot().orphans.empty() && snapshot().closing == 0; }));
}

TEST_F(AttachTest, ABrowserAtANewAddressIsARestart) {
  make();
  ASSERT_TRUE(open_tab(1));
  browser_->registry().keep_orphan("old");
  ASSERT_TRUE(browser_->claim_restore("example.org"));
  Peer second;
  act_as_browser(second);
  url_ = second.url();
  {
    kit::Result<cdp::Connection> c = run(browser_->ensure_browser());
    ASSERT_TRUE(c) << c.error_text();
  }
  EXPECT_EQ(browser_->registry().take_gone(1), GoneReason::browser_restarted);
  Tables t = snapshot();
  EXPECT_TRUE(t.orphans.empty());
  EXPECT_TRUE(t.restored_sites.empty());
  browser_.reset();  // before `second` goes
  EXPECT_TRUE(runtime::testing::eventually([&] { return second.open_connections() == 0; }));
}

TEST_F(AttachTest, ConnectingFailsButThePagesStayForgotten) {
  make();
  ASSERT_TRUE(open_tab(1));
  peer_.drop();
  peer_.stop_listening();
  ASSERT_TRUE(runtime::testing::eventually([&] { return !run(browser_->reconnect()); }));
  EXPECT_EQ(browser_->registry().take_gone(1), GoneReason::connection_lost);
  EXPECT_EQ(snapshot().orphans, std::vector<std::string>{"T1"});
  // The next try forgets again (nothing left) and fails again.
  kit::Result<cdp::Connection> again = run(browser_->ensure_browser());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text().rfind("the browser would not accept a connection: ", 0), 0u);
  EXPECT_EQ(browser_->registry().take_gone(1), std::nullopt);
}

TEST_F(AttachTest, TabsThatCannotBeClosedBecomeOrphans) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.cdp.close_target = 30ms; });
  make();
  ASSERT_TRUE(open_tab(1));
  peer_.on("Target.closeTarget", [](const json&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(browser_->registry().take_tab(1, 0));
  run(browser_->close_targets({"T1"}));
  Tables t = snapshot();
  EXPECT_EQ(t.closing, 0u);
  EXPECT_EQ(t.orphans, std::vector<std::string>{"T1"});
  std::size_t frames = peer_.received().size();
  run(browser_->close_targets({}));
  EXPECT_EQ(peer_.received().size(), frames);  // nothing sent for no tabs
}

TEST_F(AttachTest, NotingAnAddressClosesTheOtherIdleTabsOnIt) {
  make();
  kit::Result<PageHandle> a = open_tab(1);
  kit::Result<PageHandle> b = open_tab(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(run(browser_->note_address(*a, "http://127.0.0.1/x", 1)), 0u);
  EXPECT_EQ(run(browser_->note_address(*b, "http://127.0.0.1/x/", 1)), 1u);
  EXPECT_EQ(closed_targets(peer_), std::vector<std::string>{"T1"});
  EXPECT_EQ(snapshot().closing, 0u);
}

// At exit the registry's pages still hold the connection: stopping ends it all the same, and its socket task is
// gone by the time stop returns, so that nothing of it is left running on the runtime.
TEST_F(AttachTest, StoppingEndsTheConnectionThatPagesStillHold) {
  make();
  ASSERT_TRUE(open_tab(1));
  kit::Result<cdp::Connection> c = run(browser_->ensure_browser());
  ASSERT_TRUE(c) << c.error_text();
  peer_.set_silent(true);
  std::size_t sent = peer_.received().size();
  auto waiting = runtime::spawn(ex(), c->send("Browser.getVersion", json::object()));
  ASSERT_TRUE(peer_.wait_for(sent + 1));
  EXPECT_TRUE(browser_->stop(5s));
  ASSERT_FALSE(c->is_open());  // at once, not eventually
  kit::Result<kit::Result<json>> answer = run(waiting.join());
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error_text(), "the connection to the browser was lost");
}

TEST_F(AttachTest, TheWatchdogClosesTabsIdleLongerThanTheLimit) {
  runtime::ScopedTimings fast([](runtime::Timings& t) {
    t.cdp.watchdog_pause = 20ms;
    t.cdp.idle_limit = 200ms;
  });
  make();
  ASSERT_TRUE(open_tab(1));  // T1, idle
  ASSERT_TRUE(open_tab(2));  // T2, leased below
  std::optional<PageLease> held = browser_->registry().lease(2, 0);
  ASSERT_TRUE(held);
  ASSERT_TRUE(runtime::testing::eventually([&] { return !closed_targets(peer_).empty(); }));
  EXPECT_EQ(closed_targets(peer_), std::vector<std::string>{"T1"});
  EXPECT_EQ(browser_->registry().take_gone(1), std::nullopt);  // the watchdog leaves no reason
  EXPECT_TRUE(browser_->registry().lease(2, 0) == std::nullopt);  // still there, still busy
  held.reset();
  browser_->stop(1s);
}

// The tool's verbs: a conversation's tab leased or opened, selected, closed one at a time and all at once, with
// the registry's counts back at 0 afterwards.
TEST_F(AttachTest, TheToolsVerbsLeaseSelectAndCloseTabs) {
  make();
  kit::Result<cdp::Connection> c = run(browser_->ensure_browser());
  ASSERT_TRUE(c) << c.error_text();
  browser_->registry().mark_gone(1, GoneReason::closed_to_make_room);
  {
    kit::Result<HeldPage> first = run(browser_->lease_page(*c, 1));
    ASSERT_TRUE(first) << first.error_text();
    EXPECT_EQ(first->lease.handle().session.targetId, "T1");
    EXPECT_EQ(first->gone, GoneReason::closed_to_make_room);
    // Held by another call: a tab of its own, which becomes current.
    kit::Result<HeldPage> second = run(browser_->lease_page(*c, 1));
    ASSERT_TRUE(second) << second.error_text();
    EXPECT_EQ(second->lease.handle().session.targetId, "T2");
    EXPECT_EQ(second->gone, std::nullopt);
  }
  kit::Result<HeldPage> again = run(browser_->lease_page(*c, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lease.handle().session.targetId, "T2");
  again->lease.give_back();

  kit::Result<PageHandle> idle = run(browser_->open_tab(*c, 1));
  ASSERT_TRUE(idle) << idle.error_text();
  EXPECT_EQ(browser_->tabs(1).current, 2u);
  EXPECT_EQ(browser_->select_tab(1, 3).error_text(), "there is no tab 3: 3 open, numbered from 0");
  EXPECT_EQ(run(browser_->close_tab(1, 3)).error_text(), "there is no tab 3: 3 open, numbered from 0");
  EXPECT_TRUE(browser_->select_tab(1, 0));
  EXPECT_TRUE(run(browser_->close_tab(1, std::nullopt)));  // the current one, T1
  TabList left = browser_->tabs(1);
  ASSERT_EQ(left.pages.size(), 2u);
  EXPECT_EQ(left.pages[0].session.targetId, "T2");
  EXPECT_EQ(left.current, 0u);

  EXPECT_TRUE(run(browser_->close_conversation(1)));
  EXPECT_FALSE(run(browser_->close_conversation(1)));
  EXPECT_EQ(run(browser_->close_tab(1, std::nullopt)).error_text(), "there are no tabs open");
  EXPECT_EQ(browser_->select_tab(1, 0).error_text(), "there are no tabs open");
  EXPECT_EQ(closed_targets(peer_), (std::vector<std::string>{"T1", "T2", "T3"}));
  Tables t = snapshot();
  EXPECT_EQ(t.opening, 0u);
  EXPECT_EQ(t.closing, 0u);
  EXPECT_TRUE(t.orphans.empty());
}

// A call abandoned inside a verb leaves the counts right: its reservation is given up, and the tabs it had not
// closed yet are kept as orphans.
TEST_F(AttachTest, AnAbandonedVerbLeavesTheCountsRight) {
  make();
  kit::Result<cdp::Connection> c = run(browser_->ensure_browser());
  ASSERT_TRUE(c) << c.error_text();
  auto held = std::make_shared<std::atomic<bool>>(false);
  peer_.on("Runtime.enable", [held](const json&) {
    *held = true;
    return std::vector<std::string>{};
  });
  auto leasing = runtime::spawn(ex(), browser_->lease_page(*c, 1));
  ASSERT_TRUE(runtime::testing::eventually([&] { return held->load(); }));
  leasing.cancel();
  EXPECT_FALSE(run(leasing.join()));
  EXPECT_EQ(snapshot().opening, 0u);
  ASSERT_TRUE(runtime::testing::eventually([&] { return snapshot().orphans.empty() && snapshot().closing == 0; }));

  peer_.on("Runtime.enable", [](const json& c) { return Peer::result(c, json::object()); });
  ASSERT_TRUE(run(browser_->open_tab(*c, 2)));
  ASSERT_TRUE(run(browser_->open_tab(*c, 2)));
  *held = false;
  peer_.on("Target.closeTarget", [held](const json&) {
    *held = true;
    return std::vector<std::string>{};
  });
  auto closing = runtime::spawn(ex(), browser_->close_conversation(2));
  ASSERT_TRUE(runtime::testing::eventually([&] { return held->load(); }));
  closing.cancel();
  (void)run(closing.join());
  Tables t = snapshot();
  EXPECT_EQ(t.closing, 0u);
  EXPECT_EQ(t.orphans, (std::vector<std::string>{"T2", "T3"}));
}

}  // namespace
}  // namespace browser::live
