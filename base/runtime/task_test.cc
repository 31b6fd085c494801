#include "base/runtime/task.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/runtime/notify.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using TaskTest = testing::RuntimeTest;

Awaitable<void> step_through(Notify& n, std::atomic<int>& step) {
  step = 1;
  co_await n.wait();
  step = 2;
}

TEST_F(TaskTest, CancelledTaskStopsAtItsSuspensionAndRunsNothingAfterIt) {
  Notify n;
  std::atomic<int> step = 0;
  auto t = spawn(ex(), step_through(n, step));
  ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 1; }));
  t.cancel();
  kit::Status r = run(t.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "the task was cancelled");
  n.notify_waiters();
  EXPECT_EQ(step, 1);
  EXPECT_TRUE(t.is_finished());
}

Awaitable<void> busy_then_pause(std::atomic<bool>& started, std::atomic<bool>& go, std::atomic<bool>& after) {
  started = true;
  while (!go) std::this_thread::yield();
  co_await sleep(0ms);  // the next suspension point after the cancel was asked
  after = true;
}

TEST_F(TaskTest, CancelAskedWhileTheTaskRunsTakesEffectAtItsNextSuspension) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> started = false, go = false, after = false;
    auto t = spawn(ex(), busy_then_pause(started, go, after));
    ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
    t.cancel();
    go = true;
    EXPECT_FALSE(run(t.join()));
    EXPECT_FALSE(after);
  }
}

TEST_F(TaskTest, DroppingTheHandleCancelsTheTask) {
  Notify n;
  std::atomic<int> step = 0;
  {
    auto t = spawn(ex(), step_through(n, step));
    ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 1; }));
  }
  ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 0; }));
  n.notify_waiters();
  EXPECT_EQ(step, 1);
}

TEST_F(TaskTest, DetachedHandleLetsTheTaskRunOn) {
  Notify n;
  std::atomic<int> step = 0;
  {
    auto t = spawn(ex(), step_through(n, step));
    ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 1; }));
    t.detach();
  }
  n.notify_waiters();
  EXPECT_TRUE(testing::eventually([&] { return step == 2; }));
}

Awaitable<int> answer() {
  co_await sleep(1ms);
  co_return 42;
}
Awaitable<int> fail_after_pause() {
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}

TEST_F(TaskTest, JoinGivesTheValueOrTheFailure) {
  auto good = spawn(ex(), answer());
  kit::Result<int> v = run(good.join());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);

  auto bad = spawn(ex(), fail_after_pause());
  kit::Result<int> e = run(bad.join());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error_text(), "the task failed: boom");
}

Awaitable<void> set_when_done(std::atomic<bool>& done) {
  co_await sleep(1ms);
  done = true;
}

TEST_F(TaskTest, DetachedTaskRunsToItsEnd) {
  std::atomic<bool> done = false;
  spawn_detached(ex(), set_when_done(done));
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
}

// A task spawned from inside a task gets a strand of its own, so it never queues behind its parent: the
// child's executor is a strand other than its parent's. (Checked by identity rather than by timing how
// soon the child runs while the parent is busy, which depends on how the machine schedules threads.)
Awaitable<bool> spawn_from_a_task() {
  Executor here = co_await boost::asio::this_coro::executor;
  auto child = spawn(here, [](Executor parent) -> Awaitable<bool> {
    Executor own = co_await boost::asio::this_coro::executor;
    co_return own != parent;
  }(here));
  auto own_strand = co_await child.join();
  co_return own_strand && *own_strand;
}

TEST_F(TaskTest, TasksSpawnedFromATaskGetAStrandOfTheirOwn) {
  EXPECT_TRUE(run(spawn_from_a_task()));
}

}  // namespace
}  // namespace runtime
