#include "base/runtime/watch.h"

#include <chrono>
#include <cstdint>

#include "base/runtime/task.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using WatchTest = testing::RuntimeTest;

TEST_F(WatchTest, StopFlagWakesTheWaiterOnceSet) {
  auto [stop, stopped] = watch(false);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(run(timeout(10ms, stopped.changed())));
  auto waiter = spawn(ex(), stopped.changed());
  std::this_thread::sleep_for(10ms);  // mostly parks it
  stop.send(true);
  kit::Result<bool> r = run(waiter.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(stopped.has_changed());
}

TEST_F(WatchTest, DroppingTheSenderEndsTheWait) {
  auto [stop, stopped] = watch(false);
  auto waiter = spawn(ex(), stopped.changed());
  std::this_thread::sleep_for(10ms);  // mostly parks it
  { auto gone = std::move(stop); }
  kit::Result<bool> r = run(waiter.join());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(stopped.sender_gone());
  EXPECT_FALSE(stopped.get());
}

TEST_F(WatchTest, ReceiversKeepOnlyTheNewestValueAndTheirOwnSeenMark) {
  auto [newest, first] = watch<uint64_t>(1);
  auto second = newest.subscribe();
  newest.send(2);
  newest.send(3);
  EXPECT_TRUE(run(first.changed()));
  EXPECT_EQ(first.get(), 3u);
  EXPECT_FALSE(first.has_changed());
  EXPECT_TRUE(second.has_changed());  // its own mark
  EXPECT_TRUE(run(second.changed()));
  EXPECT_EQ(second.get(), 3u);
}

TEST_F(WatchTest, AChangeSetBeforeTheSenderWentIsStillSeen) {
  auto [stop, stopped] = watch(false);
  stop.send(true);
  stop.release();
  EXPECT_TRUE(run(stopped.changed()));
  EXPECT_FALSE(run(stopped.changed()));
}

}  // namespace
}  // namespace runtime
