#include "base/runtime/select.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/runtime/notify.h"
#include "base/runtime/queue.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using SelectTest = testing::RuntimeTest;

Awaitable<int> after(Clock::duration d, int v) {
  co_await sleep(d);
  co_return v;
}

TEST_F(SelectTest, FirstToEndWinsAndTheOthersAreCancelled) {
  Notify n;
  auto r = run(select(after(5ms, 1), n.wait(), after(10s, 3)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 1);
  EXPECT_EQ(n.waiting(), 0u);
}

TEST_F(SelectTest, ALosingReceiveTakesNothing) {
  auto [tx1, rx1] = unbounded_queue<int>();
  auto [tx2, rx2] = unbounded_queue<int>();
  int wins[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tx1.send(i));
    ASSERT_TRUE(tx2.send(i));
    auto r = run(select(rx1.receive(), rx2.receive()));
    ++wins[r.index()];
    // Whichever lost still has its item.
    auto& loser = r.index() == 0 ? rx2 : rx1;
    EXPECT_EQ(loser.try_receive(), i);
    EXPECT_EQ(r.index() == 0 ? std::get<0>(r) : std::get<1>(r), i);
  }
  // Both ready at once: neither side has priority.
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

Awaitable<void> wait_both(Notify& a, Notify& b, std::atomic<bool>& after) {
  co_await select(a.wait(), b.wait());
  after = true;
}

TEST_F(SelectTest, CancellingTheCallerCancelsEveryBranch) {
  Notify a, b;
  std::atomic<bool> after_select = false;
  auto t = spawn(ex(), wait_both(a, b, after_select));
  ASSERT_TRUE(testing::eventually([&] { return a.waiting() == 1 && b.waiting() == 1; }));
  t.cancel();
  EXPECT_FALSE(run(t.join()));
  EXPECT_EQ(a.waiting(), 0u);
  EXPECT_EQ(b.waiting(), 0u);
  EXPECT_FALSE(after_select);
}

Awaitable<int> throw_soon() {
  co_await sleep(1ms);
  throw std::runtime_error("branch failed");
}

TEST_F(SelectTest, TheWinnersExceptionReachesTheCaller) {
  EXPECT_THROW(run(select(throw_soon(), after(10s, 2))), std::runtime_error);
}

}  // namespace
}  // namespace runtime
