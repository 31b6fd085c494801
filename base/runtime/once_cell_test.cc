#include "base/runtime/once_cell.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "base/runtime/notify.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using OnceCellTest = testing::RuntimeTest;

// Each caller brings its own initialiser; `fail_first` makes the first run throw after a pause.
Awaitable<int> call(OnceCell<int>& cell, std::atomic<int>& runs, int mine, bool fail_first) {
  auto init = [&runs, mine, fail_first]() -> Awaitable<int> {
    int run_no = ++runs;
    co_await sleep(20ms);
    if (fail_first && run_no == 1) throw std::runtime_error("first run failed");
    co_return mine;
  };
  co_return co_await cell.get_or_init(init);
}

TEST_F(OnceCellTest, ConcurrentCallersRunTheInitialiserOnce) {
  OnceCell<int> cell;
  std::atomic<int> runs = 0;
  std::vector<TaskHandle<int>> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(spawn(ex(), call(cell, runs, 100 + i, false)));
  std::vector<int> got;
  for (auto& c : callers) {
    kit::Result<int> r = run(c.join());
    ASSERT_TRUE(r);
    got.push_back(*r);
  }
  EXPECT_EQ(runs, 1);
  for (int v : got) EXPECT_EQ(v, got[0]);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), got[0]);
}

TEST_F(OnceCellTest, AFailedRunLetsTheNextCallerRunItsOwn) {
  OnceCell<int> cell;
  std::atomic<int> runs = 0;
  auto first = spawn(ex(), call(cell, runs, 1, true));
  ASSERT_TRUE(testing::eventually([&] { return runs == 1; }));
  auto second = spawn(ex(), call(cell, runs, 2, true));
  auto third = spawn(ex(), call(cell, runs, 3, true));
  kit::Result<int> r1 = run(first.join());
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error_text(), "the task failed: first run failed");
  kit::Result<int> r2 = run(second.join());
  kit::Result<int> r3 = run(third.join());
  ASSERT_TRUE(r2);
  ASSERT_TRUE(r3);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(*r2, *r3);
  EXPECT_TRUE(*r2 == 2 || *r2 == 3);
}

TEST_F(OnceCellTest, ACancelledRunLeavesTheCellEmptyForTheNextCaller) {
  OnceCell<int> cell;
  std::atomic<int> runs = 0;
  auto first = spawn(ex(), call(cell, runs, 1, false));
  ASSERT_TRUE(testing::eventually([&] { return runs == 1; }));
  first.cancel();
  EXPECT_FALSE(run(first.join()));
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(run(call(cell, runs, 2, false)), 2);
  EXPECT_EQ(runs, 2);
}

TEST_F(OnceCellTest, AnErrorResultLeavesTheCellEmpty) {
  OnceCell<int> cell;
  kit::Result<int> bad = run(cell.get_or_try_init([]() -> Awaitable<kit::Result<int>> { co_return kit::error("no"); }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error_text(), "no");
  EXPECT_EQ(cell.get(), nullptr);
  kit::Result<int> good = run(cell.get_or_try_init([]() -> Awaitable<kit::Result<int>> { co_return 5; }));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(cell.try_set(6));
  EXPECT_EQ(*cell.get(), 5);
}

}  // namespace
}  // namespace runtime
