#include "base/runtime/blocking.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using BlockingTest = testing::RuntimeTest;

// A gate that jobs wait at until the test opens it (or 5 s pass).
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  bool wait_open() {
    std::unique_lock lk(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lk, 5s, [&] { return open; });
  }
  void set_open() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
  bool wait_arrived(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 5s, [&] { return arrived >= n; });
  }
};

TEST_F(BlockingTest, JobGivesItsValueToTheAwaitingTask) {
  kit::Result<int> r = run(run_blocking([] { return 6 * 7; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  kit::Status done = run(run_blocking([] {}));
  EXPECT_TRUE(done);
}

TEST_F(BlockingTest, JobEndedByAnExceptionIsLostAndThePoolGoesOn) {
  kit::Result<int> lost = run(run_blocking([]() -> int { throw std::runtime_error("disk fault"); }));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error_text(), kJobLost);
  kit::Result<int> next = run(run_blocking([] { return 1; }));
  EXPECT_TRUE(next);
}

TEST_F(BlockingTest, JobsRunInParallelOnThreadsOfTheirOwn) {
  Gate gate;
  auto a = runtime_.blocking().submit([&] { return gate.wait_open(); });
  auto b = runtime_.blocking().submit([&] { return gate.wait_open(); });
  ASSERT_TRUE(gate.wait_arrived(2));  // both are running at once
  gate.set_open();
  EXPECT_TRUE(*run(a.wait()));
  EXPECT_TRUE(*run(b.wait()));
}

TEST_F(BlockingTest, QueuedJobDroppedAtShutdownIsLost) {
  BlockingPool pool(1);
  Gate gate;
  auto running = pool.submit([&] { return gate.wait_open(); });
  ASSERT_TRUE(gate.wait_arrived(1));
  auto queued = pool.submit([] { return true; });
  std::thread stopper([&] { pool.shutdown(); });
  kit::Result<bool> dropped = run(queued.wait());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error_text(), kJobLost);
  gate.set_open();
  stopper.join();
  kit::Result<bool> finished = run(running.wait());
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  auto refused = pool.submit([] { return true; });
  EXPECT_FALSE(run(refused.wait()));
}

TEST_F(BlockingTest, CancellingTheWaitLeavesTheJobRunning) {
  Gate gate;
  std::atomic<bool> finished = false;
  auto job = runtime_.blocking().submit([&] {
    gate.wait_open();
    finished = true;
  });
  EXPECT_FALSE(run(timeout(10ms, job.wait())));
  gate.set_open();
  EXPECT_TRUE(testing::eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace runtime
