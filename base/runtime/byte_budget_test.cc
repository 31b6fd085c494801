#include "base/runtime/byte_budget.h"

#include <memory>
#include <utility>

#include "base/runtime/testing/runtime_fixture.h"

namespace runtime {
namespace {

using ByteBudgetTest = testing::RuntimeTest;
using Share = ByteBudget::Share;

constexpr std::size_t kBudget = 100;

Awaitable<Share> take(ByteBudget& budget, std::size_t bytes) { co_return co_await budget.take(bytes); }
Awaitable<std::size_t> grow(Share& share, std::size_t more) {
  co_await share.grow(more);
  co_return share.bytes();
}

// With 60 bytes taken, a take that brings the budget one byte under, to, or one byte over the bound: the first two
// are given at once; the last is refused by try_take and waits in take until the 60 bytes are given back. With
// nothing taken, one larger than the whole bound is given, alone.
TEST_F(ByteBudgetTest, ATakeIsGivenWhenItFitsOrNothingIsTaken) {
  struct Case {
    std::size_t bytes;
    bool fits;
  } cases[] = {{kBudget - 60 - 1, true}, {kBudget - 60, true}, {kBudget - 60 + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ByteBudget budget(kBudget);
    std::optional<Share> first = budget.try_take(60);
    ASSERT_TRUE(first);
    EXPECT_EQ(budget.try_take(c.bytes).has_value(), c.fits);
    EXPECT_EQ(budget.taken(), 60u);  // a share tried and dropped gives its bytes back
    if (c.fits) continue;
    auto waiting = spawn(ex(), take(budget, c.bytes));
    ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
    first.reset();
    kit::Result<Share> got = run(waiting.join());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes(), c.bytes);
    EXPECT_EQ(budget.taken(), c.bytes);
  }
  ByteBudget budget(kBudget);
  std::optional<Share> alone = budget.try_take(kBudget * 3);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(budget.try_take(1));
  alone.reset();
  EXPECT_EQ(budget.taken(), 0u);
}

// What fits keeps flowing: a take that waits for room holds nobody back whose bytes fit, whether they try or wait;
// a cancelled take takes nothing and holds nobody back either.
TEST_F(ByteBudgetTest, AWaitingTakeHoldsBackNoneThatFit) {
  ByteBudget budget(kBudget);
  std::optional<Share> held = budget.try_take(50);
  auto large = spawn(ex(), take(budget, 80));
  auto larger = spawn(ex(), take(budget, 90));
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  EXPECT_TRUE(budget.try_take(50).has_value());
  EXPECT_EQ(run(take(budget, 50)).bytes(), 50u);
  larger.cancel();
  EXPECT_FALSE(run(larger.join()));
  EXPECT_EQ(budget.taken(), 50u);
  held.reset();
  kit::Result<Share> got = run(large.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(budget.taken(), 80u);
}

// A share grows at once when the bytes fit. Past the bound only the oldest share held grows, at once; a younger one
// waits until room is given back (here by the oldest going), so two shares that grow never wait on each other.
TEST_F(ByteBudgetTest, OnlyTheOldestShareGrowsPastTheBound) {
  ByteBudget budget(kBudget);
  std::optional<Share> older = budget.try_take(40);
  std::optional<Share> younger = budget.try_take(40);
  ASSERT_TRUE(older && younger);
  EXPECT_EQ(run(grow(*younger, 20)), 60u);  // fits: 100 taken
  auto waiting = spawn(ex(), grow(*younger, 10));
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(run(grow(*older, 30)), 70u);  // the oldest: past the bound
  EXPECT_EQ(budget.taken(), 130u);
  EXPECT_EQ(budget.waiting(), 1u);
  older.reset();
  kit::Result<std::size_t> grown = run(waiting.join());
  ASSERT_TRUE(grown);
  EXPECT_EQ(*grown, 70u);
  EXPECT_EQ(budget.taken(), 70u);
  younger.reset();
  EXPECT_EQ(budget.taken(), 0u);
}

// A share is held whatever its bytes: with an empty share held, a take larger than the bound does not go alone
// (else that share, the oldest, could then grow past the bound beside it); once the share goes, it does.
TEST_F(ByteBudgetTest, AnEmptyShareIsHeldAsAnyOther) {
  ByteBudget budget(kBudget);
  std::optional<Share> empty = budget.try_take(0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(budget.try_take(kBudget + 1));
  auto larger = spawn(ex(), take(budget, kBudget + 1));
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(run(grow(*empty, kBudget * 2)), kBudget * 2);  // the oldest share grows past the bound
  EXPECT_EQ(budget.taken(), kBudget * 2);
  empty.reset();
  kit::Result<Share> got = run(larger.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(budget.taken(), kBudget + 1);
}

// try_grow grows by rule 2 at once or not at all; shrink_to gives back what is past the bytes named, and those
// bytes let a waiting take in.
TEST_F(ByteBudgetTest, TryGrowAndShrinkTo) {
  ByteBudget budget(kBudget);
  std::optional<Share> older = budget.try_take(50);
  std::optional<Share> younger = budget.try_take(40);
  ASSERT_TRUE(older && younger);
  EXPECT_TRUE(younger->try_grow(10));
  EXPECT_FALSE(younger->try_grow(1));
  EXPECT_EQ(younger->bytes(), 50u);
  EXPECT_TRUE(older->try_grow(30));  // the oldest, past the bound
  EXPECT_EQ(budget.taken(), 130u);
  auto waiting = spawn(ex(), take(budget, 20));
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  older->shrink_to(70);  // 120 taken: still no room
  EXPECT_EQ(budget.taken(), 120u);
  older->shrink_to(30);  // 80 taken
  kit::Result<Share> got = run(waiting.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(budget.taken(), 100u);
  Share gone;
  EXPECT_FALSE(gone.try_grow(1));
  EXPECT_FALSE(gone.held());
}

// A cancelled growth adds nothing; the share keeps what it held.
TEST_F(ByteBudgetTest, ACancelledGrowthAddsNothing) {
  ByteBudget budget(kBudget);
  std::optional<Share> older = budget.try_take(90);
  std::optional<Share> younger = budget.try_take(10);
  auto waiting = spawn(ex(), grow(*younger, 5));
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  waiting.cancel();
  EXPECT_FALSE(run(waiting.join()));
  EXPECT_EQ(younger->bytes(), 10u);
  EXPECT_EQ(budget.taken(), 100u);
}

}  // namespace
}  // namespace runtime
