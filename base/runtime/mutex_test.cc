#include "base/runtime/mutex.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "base/runtime/testing/runtime_fixture.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using MutexTest = testing::RuntimeTest;

Awaitable<void> lock_and_record(Mutex& m, std::vector<int>& order, int id) {
  MutexGuard g = co_await m.lock();
  order.push_back(id);
}

TEST_F(MutexTest, WaitersGetTheLockInTheOrderTheyAsked) {
  Mutex m;
  std::vector<int> order;
  std::vector<TaskHandle<void>> tasks;
  {
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(ex(), lock_and_record(m, order, i)));
      ASSERT_TRUE(testing::eventually([&] { return m.waiting() == size_t(i) + 1; }));
    }
  }
  for (auto& t : tasks) ASSERT_TRUE(run(t.join()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

Awaitable<void> contend(Mutex& m, std::vector<int>& order, int id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    MutexGuard g = co_await m.lock();
    order.push_back(id);
  }
}

// An unlocking task that locks again at once queues behind the one already waiting, so two
// contending tasks alternate strictly while both want the lock. One worker thread makes "unlock,
// then ask again" a single step, so every ask after the start finds the other task waiting.
TEST(MutexFairness, UnlockingTaskCannotBargeAheadOfAWaiter) {
  Runtime one(1);
  Mutex m;
  std::vector<int> order;
  auto a = spawn(one.executor(), contend(m, order, 0, 300));
  auto b = spawn(one.executor(), contend(m, order, 1, 300));
  ASSERT_TRUE(block_on(one.executor(), a.join()));
  ASSERT_TRUE(block_on(one.executor(), b.join()));
  ASSERT_EQ(order.size(), 600u);
  size_t first = 0;
  while (first + 1 < order.size() && order[first + 1] == order[first]) ++first;
  size_t last = order.size() - 1;
  while (last > 0 && order[last - 1] == order[last]) --last;
  for (size_t i = first; i < last; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(order[i], order[i + 1]);
  }
}

Awaitable<void> add_with_pauses(Mutex& m, int& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    MutexGuard g = co_await m.lock();
    int seen = counter;
    co_await sleep(0ms);  // let other tasks run while the lock is held
    counter = seen + 1;
  }
}

TEST_F(MutexTest, OnlyOneTaskHoldsTheLock) {
  Mutex m;
  int counter = 0;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(spawn(ex(), add_with_pauses(m, counter, 50)));
  for (auto& t : tasks) ASSERT_TRUE(run(t.join()));
  EXPECT_EQ(counter, 300);
}

TEST_F(MutexTest, CancelledLockLeavesTheQueueAndNeverGetsTheLock) {
  Mutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto waiter = spawn(ex(), lock_and_record(m, order, 1));
  ASSERT_TRUE(testing::eventually([&] { return m.waiting() == 1; }));
  waiter.cancel();
  ASSERT_TRUE(testing::eventually([&] { return m.waiting() == 0; }));
  held.reset();
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(run(waiter.join()));
  EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace runtime
