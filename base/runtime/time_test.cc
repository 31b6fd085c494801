#include "base/runtime/time.h"

#include <atomic>
#include <chrono>

#include "base/runtime/testing/runtime_fixture.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using TimeTest = testing::RuntimeTest;

TEST_F(TimeTest, SleepWaitsAtLeastItsDuration) {
  auto start = Clock::now();
  run(sleep(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
}

Awaitable<int> slow(std::atomic<bool>& after, Clock::duration d) {
  co_await sleep(d);
  after = true;
  co_return 7;
}

TEST_F(TimeTest, TimeLimitCancelsTheSlowerOperation) {
  std::atomic<bool> after = false;
  std::optional<int> r = run(timeout(10ms, slow(after, 10s)));
  EXPECT_FALSE(r);
  EXPECT_FALSE(after);
}

TEST_F(TimeTest, TimeLimitGivesTheValueOfTheFasterOperation) {
  std::atomic<bool> after = false;
  std::optional<int> r = run(timeout(10s, slow(after, 1ms)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(after);
}

TEST_F(TimeTest, DeadlineInThePastEndsAtOnce) {
  std::atomic<bool> after = false;
  auto start = Clock::now();
  EXPECT_FALSE(run(timeout_at(Clock::now() - 1s, slow(after, 10s))));
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace runtime
