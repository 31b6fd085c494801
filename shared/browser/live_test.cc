#include "shared/browser/live.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace browser::live {

// The registry's own tables under its lock, for these tests of the registry alone: they set last-use times,
// addresses and counts that no verb sets.
struct RegistryTestAccess {
  template <class F>
  static auto with(LiveRegistry& registry, F&& f) {
    std::lock_guard lk(registry.m_);
    return f(registry.t_);
  }
};

namespace {

using namespace std::chrono_literals;

// Registry tests need page handles; they all share one connection to a stand-in that is never asked anything.
class RegistryTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    kit::Result<cdp::Connection> c = run(cdp::Connection::connect(peer_.url()));
    ASSERT_TRUE(c) << c.error_text();
    connection_.emplace(std::move(c).value());
  }
  void TearDown() override {
    registry_.reset();
    connection_.reset();
    EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.open_connections() == 0; }));
  }

  template <class F>
  auto with(F&& f) {
    return RegistryTestAccess::with(*registry_, std::forward<F>(f));
  }

  PageHandle handle(const std::string& name) {
    return PageHandle{cdp::Session{"target-" + name, "session-" + name, *connection_}, std::make_shared<PageState>(),
                      std::make_shared<RestoreSlot>()};
  }
  // Reserves and enters an idle tab, last used `age` ago.
  void add(std::int64_t conversation, const std::string& name, Clock::duration age = 0s) {
    auto reserved = registry_->reserve_tab();
    ASSERT_TRUE(reserved) << reserved.error_text();
    ASSERT_FALSE(*reserved);
    registry_->enter_page(conversation, handle(name), false);
    set(conversation, name, [&](LivePage& p) { p.last_use = Clock::now() - age; });
  }
  void set(std::int64_t conversation, const std::string& name, const std::function<void(LivePage&)>& f) {
    with([&](Tables& t) {
      for (LivePage& p : t.conversations.at(conversation).pages)
        if (p.handle.session.sessionId == "session-" + name) f(p);
    });
  }
  std::vector<std::string> names(std::int64_t conversation) {
    return with([&](Tables& t) {
      std::vector<std::string> out;
      auto it = t.conversations.find(conversation);
      if (it != t.conversations.end())
        for (const LivePage& p : it->second.pages) out.push_back(p.handle.session.targetId.substr(7));
      return out;
    });
  }
  static std::vector<std::string> targets(const std::vector<PageHandle>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.session.targetId);
    return out;
  }

  devtools_peer::Peer peer_;
  std::optional<cdp::Connection> connection_;
  std::shared_ptr<LiveRegistry> registry_ = std::make_shared<LiveRegistry>();
};

const std::string kBudgetText =
    "all 10 browser tabs are in use by other work right now. Try again in a moment, or close a page you have "
    "finished with.";

TEST_F(RegistryTest, ReservingWithinTheBudgetAndEvictingTheIdleTabUsedLongestAgo) {
  for (int i = 0; i < 9; ++i) add(i % 3, "t" + std::to_string(i), std::chrono::seconds(100 - i));
  set(2, "t5", [](LivePage& p) { p.last_use = Clock::now() - 500s; });  // the oldest
  auto first = registry_->reserve_tab();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(with([](Tables& t) { return t.opening; }), 1u);
  auto second = registry_->reserve_tab();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->session.targetId, "target-t5");
  EXPECT_EQ(registry_->take_gone(2), GoneReason::closed_to_make_room);
  EXPECT_EQ(registry_->take_gone(2), std::nullopt);
  with([](Tables& t) {
    EXPECT_EQ(t.opening, 2u);
    EXPECT_EQ(t.closing, 1u);
    EXPECT_EQ(t.in_use(), 11u);  // while the eviction is under way
  });
}

TEST_F(RegistryTest, LeasedTabsAreNeverEvictedAndAllBusyGivesTheBudgetText) {
  std::vector<PageLease> leases;
  for (int i = 0; i < 10; ++i) {
    add(7, "t" + std::to_string(i), std::chrono::seconds(100 - i));
    leases.push_back(std::move(*registry_->lease(7, static_cast<std::size_t>(i))));
  }
  set(7, "t0", [](LivePage& p) { p.last_use = Clock::now() - 1000s; });
  auto refused = registry_->reserve_tab();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), kBudgetText);
  with([](Tables& t) {
    EXPECT_EQ(t.opening, 0u);
    EXPECT_EQ(t.closing, 0u);
  });
  // Giving back t3 makes it the only candidate, though t0 was used longer ago.
  leases[3].give_back();
  auto evicted = registry_->reserve_tab();
  ASSERT_TRUE(evicted && *evicted);
  EXPECT_EQ((*evicted)->session.targetId, "target-t3");
}

TEST_F(RegistryTest, ClosingAndOrphanedTabsCountAgainstTheBudget) {
  for (int i = 0; i < 8; ++i) add(1, "t" + std::to_string(i));
  with([](Tables& t) {
    t.closing = 1;
    t.orphans.push_back("lost");
  });
  auto r = registry_->reserve_tab();
  ASSERT_TRUE(r && *r);  // full: it evicts
}

TEST_F(RegistryTest, RemovingATabMovesTheCurrentOne) {
  struct Case {
    std::size_t pages, current, index, current_after;
  };
  const Case cases[] = {{3, 2, 0, 1}, {3, 2, 2, 1}, {3, 0, 1, 0}, {3, 1, 1, 1}, {3, 1, 2, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.pages << " pages, current " << k.current << ", removing " << k.index);
    registry_ = std::make_shared<LiveRegistry>();
    for (std::size_t i = 0; i < k.pages; ++i) add(4, "p" + std::to_string(i));
    with([&](Tables& t) {
      t.conversations.at(4).current = k.current;
      ASSERT_TRUE(t.remove_page(4, k.index));
      EXPECT_EQ(t.conversations.at(4).current, k.current_after);
      EXPECT_EQ(t.closing, 1u);
    });
  }
  registry_ = std::make_shared<LiveRegistry>();
  add(5, "only");
  with([](Tables& t) {
    EXPECT_FALSE(t.remove_page(5, 1));
    EXPECT_FALSE(t.remove_page(6, 0));
    EXPECT_EQ(t.closing, 0u);
    ASSERT_TRUE(t.remove_page(5, 0));
    EXPECT_FALSE(t.conversations.contains(5));
  });
}

TEST(SameAddress, IgnoresSurroundingBlanksAndTrailingSlashesOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://a.example/x/", " https://a.example/x ", true},
      {"https://a.example/x", "https://a.example/x//", true},
      {"https://a.example/x", "https://a.example/x/?q=1", false},
      {"https://a.example/x", "https://A.example/x", false},
      {"https://a.example/x#f", "https://a.example/x", false},
      {"", "", false},
      {"", "/", false},
      {"  ", "/", true},
      {"\u00a0https://a.example\u2003", "https://a.example", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.a) + " | " + k.b);
    EXPECT_EQ(same_address(k.a, k.b), k.same);
  }
}

TEST_F(RegistryTest, NotingAnAddressTakesOutTheConversationsOtherIdleTabsOnIt) {
  for (const char* n : {"t0", "t1", "t2", "t3", "t4"}) add(1, n);
  add(2, "other");
  set(1, "t0", [](LivePage& p) { p.address = "https://a.example/page"; });
  set(1, "t1", [](LivePage& p) { p.address = "https://a.example/elsewhere"; });
  set(1, "t3", [](LivePage& p) { p.address = "https://a.example/page"; });
  set(1, "t4", [](LivePage& p) { p.address = "https://a.example/page"; });
  set(2, "other", [](LivePage& p) { p.address = "https://a.example/page"; });
  std::optional<PageLease> busy = registry_->lease(1, 4);
  ASSERT_TRUE(busy);
  std::vector<PageHandle> taken = registry_->take_same_address(handle("t2"), "https://a.example/page/", 1);
  EXPECT_EQ(targets(taken), (std::vector<std::string>{"target-t3", "target-t0"}));
  EXPECT_EQ(names(1), (std::vector<std::string>{"t1", "t2", "t4"}));
  EXPECT_EQ(names(2), (std::vector<std::string>{"other"}));
  with([](Tables& t) {
    EXPECT_EQ(t.conversations.at(1).pages[1].address, "https://a.example/page/");
    EXPECT_EQ(t.closing, 2u);
    EXPECT_FALSE(t.gone.contains(1));  // no reason for these
  });
}

TEST_F(RegistryTest, ForgettingEveryPageTellsEachConversationWhy) {
  add(1, "a");
  add(1, "b");
  add(2, "c");
  with([](Tables& t) { t.restored_sites.insert("example.org"); });
  registry_->forget_all_pages(GoneReason::connection_lost);
  with([](Tables& t) {
    EXPECT_TRUE(t.conversations.empty());
    std::vector<std::string> orphans = t.orphans;
    std::sort(orphans.begin(), orphans.end());
    EXPECT_EQ(orphans, (std::vector<std::string>{"target-a", "target-b", "target-c"}));
    EXPECT_EQ(t.restored_sites.size(), 1u);
  });
  EXPECT_EQ(registry_->take_gone(1), GoneReason::connection_lost);
  EXPECT_EQ(registry_->take_gone(2), GoneReason::connection_lost);

  add(3, "d");
  registry_->forget_all_pages(GoneReason::browser_restarted);
  with([](Tables& t) {
    EXPECT_TRUE(t.orphans.empty());
    EXPECT_TRUE(t.restored_sites.empty());
  });
  EXPECT_EQ(registry_->take_gone(3), GoneReason::browser_restarted);
  EXPECT_EQ(reason_text(GoneReason::browser_restarted), "the browser was restarted, and this page with it");
}

TEST_F(RegistryTest, ALeaseGivenBackAfterItsTabWasRemovedChangesNothing) {
  add(1, "a", 50s);
  add(1, "b");
  std::optional<PageLease> lease = registry_->lease(1, 0);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(registry_->lease(1, 0));  // busy: not shared
  with([](Tables& t) { ASSERT_TRUE(t.remove_page(1, 0)); });
  lease.reset();
  with([](Tables& t) {
    ASSERT_EQ(t.conversations.at(1).pages.size(), 1u);
    EXPECT_FALSE(t.conversations.at(1).pages[0].busy);
  });
  // Given back while the tab is there: idle again, and just used.
  std::optional<PageLease> again = registry_->lease(1, 0);
  auto before = Clock::now();
  again->give_back();
  again->give_back();  // once only
  set(1, "b", [&](LivePage& p) {
    EXPECT_FALSE(p.busy);
    EXPECT_GE(p.last_use, before);
  });
}

TEST_F(RegistryTest, IdleTabsAreTakenOutHighestPositionFirst) {
  auto now = Clock::now();
  add(1, "a");
  add(1, "b");
  add(1, "c");
  add(2, "young");
  add(2, "busy");
  for (const char* n : {"a", "b", "c"}) set(1, n, [&](LivePage& p) { p.last_use = now - 300s; });
  set(2, "young", [&](LivePage& p) { p.last_use = now - 299s; });
  set(2, "busy", [&](LivePage& p) { p.last_use = now - 3600s; });
  std::optional<PageLease> held = registry_->lease(2, 1);
  set(2, "busy", [&](LivePage& p) { p.last_use = now - 3600s; });
  std::vector<PageHandle> taken = registry_->take_idle(now, 300s);
  EXPECT_EQ(targets(taken), (std::vector<std::string>{"target-c", "target-b", "target-a"}));
  EXPECT_EQ(names(1), std::vector<std::string>{});
  EXPECT_EQ(names(2), (std::vector<std::string>{"young", "busy"}));
}

// Many threads reserving, entering, leasing and giving back at once: the counts stay consistent and no tab is
// ever handed to two leases. Meant for the ThreadSanitizer pass.
TEST_F(RegistryTest, ConcurrentReserveLeaseAndGiveBack) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        std::int64_t conversation = (w + i) % 4;
        auto r = registry_->reserve_tab();
        if (!r) {
          ++refused;
          continue;
        }
        if (*r) with([](Tables& t) { t.closing -= t.closing > 0; });  // the evicted tab is closed
        std::optional<PageLease> mine =
            registry_->enter_page(conversation, handle(std::to_string(w) + "-" + std::to_string(i)), true);
        std::optional<PageLease> other = registry_->lease(conversation, static_cast<std::size_t>(i % 3));
        if (other && mine) {
          EXPECT_NE(other->handle().session.sessionId, mine->handle().session.sessionId);
        }
        // Each eviction under way may stand one above the budget.
        with([](Tables& t) { EXPECT_LE(t.in_use(), LiveRegistry::kBudget + kThreads); });
      }
    });
  }
  for (auto& t : threads) t.join();
  with([](Tables& t) {
    EXPECT_EQ(t.opening, 0u);
    EXPECT_EQ(t.closing, 0u);
    EXPECT_LE(t.in_use(), LiveRegistry::kBudget);
    for (const auto& [key, entry] : t.conversations)
      for (const LivePage& p : entry.pages) EXPECT_FALSE(p.busy);
  });
}

}  // namespace
}  // namespace browser::live
