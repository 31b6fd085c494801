#include "base/runtime/notify.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "base/runtime/testing/runtime_fixture.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using NotifyTest = testing::RuntimeTest;

Awaitable<void> wait_then_count(Notify& n, std::atomic<int>& woken) {
  co_await n.wait();
  ++woken;
}

TEST_F(NotifyTest, SignalGivenWithNoWaiterIsNotSeenByALaterWait) {
  Notify n;
  n.notify_waiters();
  EXPECT_FALSE(run(timeout(50ms, n.wait())));
}

TEST_F(NotifyTest, WakesEveryTaskWaitingAtThatMomentAndNoLaterOne) {
  Notify n;
  std::atomic<int> woken = 0;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(spawn(ex(), wait_then_count(n, woken)));
  ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 3; }));
  n.notify_waiters();
  for (auto& t : tasks) EXPECT_TRUE(run(t.join()));
  EXPECT_EQ(woken, 3);

  auto late = spawn(ex(), wait_then_count(n, woken));
  EXPECT_FALSE(run(timeout(50ms, late.join())));
  EXPECT_EQ(woken, 3);
}

TEST_F(NotifyTest, CancelledWaitLeavesNothingBehind) {
  Notify n;
  EXPECT_FALSE(run(timeout(10ms, n.wait())));
  EXPECT_EQ(n.waiting(), 0u);
}

TEST_F(NotifyTest, DestroyingItEndsPendingWaitsWithAnError) {
  auto n = std::make_unique<Notify>();
  std::atomic<int> woken = 0;
  auto t = spawn(ex(), wait_then_count(*n, woken));
  ASSERT_TRUE(testing::eventually([&] { return n->waiting() == 1; }));
  n.reset();
  kit::Status r = run(t.join());
  EXPECT_FALSE(r);
  EXPECT_EQ(woken, 0);
}

}  // namespace
}  // namespace runtime
