// The DevTools client against Debian's headless shell: tabs opened, navigated, read, sent back and closed, and
// the browser killed under an open tab.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "shared/browser/live_browser.h"
#include "shared/browser/page.h"
#include "shared/browser/testing/real_browser.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "tests/temp_dir.h"

namespace browser::live {
namespace {

using namespace std::chrono_literals;
using browser::testing::RealBrowser;

class RealBrowserTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    if (!RealBrowser::instance().running()) GTEST_SKIP() << RealBrowser::instance().why();
    BrowserSource source;
    source.executable = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> {
      return std::filesystem::path(browser::testing::kHeadlessShell);
    };
    // As the supervisor does: the address of the browser running now.
    source.ensure_running = [](std::filesystem::path, std::filesystem::path, StillAnswers) -> runtime::Awaitable<kit::Result<std::string>> {
      co_return RealBrowser::instance().url();
    };
    browser_ = std::make_unique<Browser>(ex(), data_.path(), std::move(source));
  }
  void TearDown() override { browser_.reset(); }

  // A new tab for `conversation`, entered in the registry.
  PageHandle open_tab(std::int64_t conversation) {
    kit::Result<cdp::Connection> c = run(browser_->ensure_browser());
    EXPECT_TRUE(c) << c.error_text();
    auto reserved = browser_->registry().reserve_tab();
    EXPECT_TRUE(reserved && !*reserved);
    kit::Result<PageHandle> tab = run(browser_->open_page(*c));
    EXPECT_TRUE(tab) << tab.error_text();
    browser_->registry().enter_page(conversation, *tab, false);
    return *tab;
  }
  std::string navigate(const PageHandle& tab, const std::string& address) {
    kit::Status s = run(page::navigate(tab, address));
    return s ? "" : s.error_text();
  }
  page::Info info(const PageHandle& tab) {
    kit::Result<page::Info> i = run(page::target_info(tab));
    EXPECT_TRUE(i) << i.error_text();
    return i ? *i : page::Info{};
  }

  tests::TempDir data_;
  browser::testing::PageServer pages_;
  std::unique_ptr<Browser> browser_;
};

runtime::Awaitable<kit::Status> go_back(const PageHandle& tab) {
  cdp::Subscription events = tab.session.connection.subscribe();
  auto asking = tab.session.send("Page.getNavigationHistory", json::Value::object());
  kit::Result<json::Value> history = co_await std::move(asking);
  if (!history) co_return history.error();
  int current = (*history)["currentIndex"].get<int>();
  if (current < 1) co_return kit::error(page::no_earlier_entry());
  json::Value params = json::Value::object();
  params["entryId"] = (*history)["entries"][current - 1]["id"];
  auto going = tab.session.send("Page.navigateToHistoryEntry", std::move(params));
  kit::Result<json::Value> went = co_await std::move(going);
  if (!went) co_return went.error();
  auto waiting = tab.session.wait_for_event(events, "Page.loadEventFired", 10s);
  kit::Result<json::Value> loaded = co_await std::move(waiting);
  if (!loaded) co_return loaded.error();
  co_return kit::Status{};
}

TEST_F(RealBrowserTest, OpensNavigatesReadsGoesBackAndClosesATab) {
  // A navigation that waits in vain for a load event fails in 5 s here, not 30.
  runtime::ScopedTimings limits([](runtime::Timings& t) { t.cdp.load_event = 5s; });
  PageHandle tab = open_tab(1);
  page::Info blank = info(tab);
  EXPECT_EQ(blank.url, "about:blank");
  EXPECT_EQ(blank.title, "about:blank");  // this browser names an untitled blank page by its address

  const std::string one = pages_.origin() + "/one.html";
  EXPECT_EQ(navigate(tab, one), "");
  EXPECT_EQ(info(tab).title, "One");
  EXPECT_EQ(info(tab).url, one);

  // Same document: the browser answers without a loader and fires no load event.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(navigate(tab, one + "#part"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(info(tab).url, one + "#part");

  // A page the server does not have still loads (its 404 page).
  EXPECT_EQ(navigate(tab, pages_.origin() + "/missing.html"), "");
  EXPECT_EQ(info(tab).title, "Not found");

  ASSERT_TRUE(run(go_back(tab)));
  EXPECT_EQ(info(tab).url, one + "#part");
  EXPECT_EQ(info(tab).title, "One");

  // An address nothing answers at.
  std::string refused = "http://127.0.0.1:" + std::to_string(browser::testing::closed_port()) + "/";
  EXPECT_EQ(navigate(tab, refused), refused + " could not be loaded: net::ERR_CONNECTION_REFUSED");

  // Closing: out of the registry, then closed in the browser, which then no longer knows the target.
  kit::Result<PageHandle> removed = browser_->registry().take_tab(1, 0);
  ASSERT_TRUE(removed) << removed.error_text();
  run(browser_->close_targets({removed->session.targetId}));
  Tables t = browser_->snapshot();
  EXPECT_EQ(t.closing, 0u);
  EXPECT_TRUE(t.orphans.empty());
  // The browser lets go of the target shortly after answering.
  EXPECT_TRUE(runtime::testing::eventually([&] { return !run(page::target_info(tab)); }));
}

TEST_F(RealBrowserTest, ABrowserKilledUnderAnOpenTabIsNoticedAndReplaced) {
  PageHandle first = open_tab(1);
  ASSERT_EQ(navigate(first, pages_.origin() + "/two.html"), "");

  RealBrowser::instance().kill();
  // The socket ends; reconnecting finds nobody at that address: the tab is forgotten as lost with the connection.
  ASSERT_TRUE(runtime::testing::eventually([&] { return !first.session.connection.is_open(); }, 10000ms));
  EXPECT_FALSE(run(browser_->reconnect()));
  EXPECT_EQ(browser_->registry().take_gone(1), GoneReason::connection_lost);
  EXPECT_EQ(browser_->snapshot().orphans,
            std::vector<std::string>{first.session.targetId});
  EXPECT_EQ(navigate(first, pages_.origin() + "/one.html"), "the browser is not connected");

  // A new browser answers at a new address: a restart, which drops the old orphans.
  RealBrowser::instance().restart();
  ASSERT_TRUE(RealBrowser::instance().running()) << RealBrowser::instance().why();
  PageHandle second = open_tab(2);
  EXPECT_TRUE(browser_->snapshot().orphans.empty());
  ASSERT_EQ(navigate(second, pages_.origin() + "/one.html"), "");
  EXPECT_EQ(info(second).title, "One");

  // Killed and replaced again without a reconnect in between: the conversation is told of the restart.
  RealBrowser::instance().restart();
  ASSERT_TRUE(RealBrowser::instance().running()) << RealBrowser::instance().why();
  kit::Result<cdp::Connection> again = run(browser_->ensure_browser());
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(browser_->registry().take_gone(2), GoneReason::browser_restarted);
}

}  // namespace
}  // namespace browser::live
