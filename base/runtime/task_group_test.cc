#include "base/runtime/task_group.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime/notify.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using TaskGroupTest = testing::RuntimeTest;

// Parks on `n` forever; `held` stays referenced by the frame until the frame is gone.
Awaitable<void> park(Notify& n, std::shared_ptr<int> held, std::atomic<int>& woke) {
  co_await n.wait();
  ++woke;
  (void)held;
}

// Starts `count` parked children in `group`, then parks itself.
Awaitable<void> parent(TaskGroup group, Notify& n, std::shared_ptr<int> held, std::atomic<int>& woke, int count) {
  for (int i = 0; i < count; ++i) group.spawn(park(n, held, woke));
  co_await n.wait();
  ++woke;
}

TEST_F(TaskGroupTest, StopCancelsEveryTaskAndReturnsOnceTheirFramesAreGone) {
  Notify n;
  std::atomic<int> woke = 0;
  auto held = std::make_shared<int>(0);
  TaskGroup group(ex());
  group.spawn(parent(group, n, held, woke, 3));
  ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 4; }));
  EXPECT_EQ(group.size(), 4u);
  EXPECT_TRUE(group.stop(5s));
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(held.use_count(), 1);  // every frame that held it has been destroyed
  n.notify_waiters();
  EXPECT_EQ(woke, 0);  // a cancelled task runs nothing after its suspension point
}

TEST_F(TaskGroupTest, CancellingOneTaskLeavesTheOthers) {
  Notify n;
  std::atomic<int> woke = 0;
  auto held = std::make_shared<int>(0);
  TaskGroup group(ex());
  GroupTask first = group.spawn(park(n, held, woke));
  GroupTask second = group.spawn(park(n, held, woke));
  ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 2; }));
  first.cancel();
  ASSERT_TRUE(testing::eventually([&] { return group.size() == 1; }));
  EXPECT_TRUE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  n.notify_waiters();
  ASSERT_TRUE(testing::eventually([&] { return group.size() == 0; }));
  EXPECT_EQ(woke, 1);
  EXPECT_FALSE(group.is_closed());
}

// Never reaches a suspension point until `go`: cancellation cannot end it earlier.
Awaitable<void> deaf(std::atomic<bool>& started, std::atomic<bool>& go) {
  started = true;
  while (!go) std::this_thread::yield();
  co_return;
}

TEST_F(TaskGroupTest, StopGivesUpAfterItsLimitAndTheTaskStillLeavesLater) {
  std::atomic<bool> started = false, go = false;
  TaskGroup group(ex());
  group.spawn(deaf(started, go));
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(group.stop(50ms));
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(group.size(), 1u);
  go = true;
  EXPECT_TRUE(testing::eventually([&] { return group.size() == 0; }));
}

Awaitable<void> mark(std::atomic<bool>& ran) {
  ran = true;
  co_return;
}

TEST_F(TaskGroupTest, AStoppedGroupStartsNothing) {
  TaskGroup group(ex());
  EXPECT_TRUE(group.stop(1s));  // an empty group stops at once
  std::atomic<bool> ran = false;
  GroupTask late = group.spawn(mark(ran));
  EXPECT_TRUE(late.is_finished());
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.is_closed());
  // A task spawned in the open group does run.
  TaskGroup open(ex());
  open.spawn(mark(ran));
  EXPECT_TRUE(testing::eventually([&] { return ran.load() && open.size() == 0; }));
}

// Parks on `n`, having noted whether it runs on `expected`.
Awaitable<void> park_noting(Notify& n, Executor expected, std::atomic<int>& on_expected) {
  Executor mine = co_await boost::asio::this_coro::executor;
  if (mine == expected) ++on_expected;
  co_await n.wait();
}

TEST_F(TaskGroupTest, TasksSpawnedOnOneStrandShareItAndStopWithTheGroup) {
  Notify n;
  std::atomic<int> on_strand = 0;
  Executor strand = boost::asio::make_strand(ex());
  TaskGroup group(ex());
  group.spawn_on(strand, park_noting(n, strand, on_strand));
  group.spawn_on(strand, park_noting(n, strand, on_strand));
  ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 2; }));
  EXPECT_EQ(on_strand, 2);
  EXPECT_TRUE(group.stop(5s));
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace runtime
