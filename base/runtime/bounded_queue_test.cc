#include "base/runtime/bounded_queue.h"

#include <chrono>
#include <vector>

#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using BoundedQueueTest = testing::RuntimeTest;

Awaitable<bool> send_one(BoundedSender<int> tx, int v) { co_return co_await tx.send(v); }

TEST_F(BoundedQueueTest, SenderWaitsForRoomWhenFull) {
  auto queue = bounded_queue<int>(2);
  auto& tx = queue.first;
  auto& rx = queue.second;
  EXPECT_TRUE(run(tx.send(1)));
  EXPECT_FALSE(tx.full());
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_TRUE(tx.full());
  EXPECT_FALSE(tx.try_send(3));
  auto third = spawn(ex(), send_one(tx, 3));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
  EXPECT_EQ(rx.try_receive(), 1);
  kit::Result<bool> sent = run(third.join());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(tx.full());  // the room went to the waiting sender
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_FALSE(tx.full());
  EXPECT_EQ(rx.try_receive(), 3);
}

TEST_F(BoundedQueueTest, WaitingSendersGetRoomInTheOrderTheyCame) {
  auto queue = bounded_queue<int>(1);
  auto& tx = queue.first;
  auto& rx = queue.second;
  ASSERT_TRUE(tx.try_send(0));
  std::vector<TaskHandle<bool>> senders;
  for (int i = 1; i <= 4; ++i) {
    senders.push_back(spawn(ex(), send_one(tx, i)));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == size_t(i); }));
  }
  tx.release();
  std::vector<int> got;
  while (auto v = run(rx.receive())) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(BoundedQueueTest, DroppedReceiverReleasesWaitingSendersWithAFailure) {
  auto queue = bounded_queue<int>(1);
  auto& tx = queue.first;
  auto& rx = queue.second;
  ASSERT_TRUE(tx.try_send(0));
  auto waiting = spawn(ex(), send_one(tx, 1));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
  EXPECT_TRUE(tx.full());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.full());  // a closed queue is not full: its sends fail for that reason
  kit::Result<bool> sent = run(waiting.join());
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_FALSE(run(tx.send(2)));
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(BoundedQueueTest, CancelledSendQueuesNothingAndPassesTheRoomOn) {
  auto queue = bounded_queue<int>(1);
  auto& tx = queue.first;
  auto& rx = queue.second;
  ASSERT_TRUE(tx.try_send(0));
  auto first = spawn(ex(), send_one(tx, 1));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
  auto second = spawn(ex(), send_one(tx, 2));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 2; }));
  first.cancel();
  EXPECT_FALSE(run(first.join()));
  EXPECT_EQ(rx.try_receive(), 0);
  kit::Result<bool> sent = run(second.join());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

}  // namespace
}  // namespace runtime
