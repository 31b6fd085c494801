#include "base/runtime/bounded_queue.h"

#include <algorithm>
#include <chrono>
#include <string>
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

// Queues weighed by their text's size, bounded at 100 bytes (and 10 items, which these cases never reach).
constexpr size_t kBound = 100;
size_t text_bytes(const std::string& text) { return text.size(); }
std::pair<BoundedSender<std::string>, BoundedReceiver<std::string>> byte_queue() {
  return bounded_queue<std::string>(10, kBound, &text_bytes);
}
Awaitable<bool> send_text(BoundedSender<std::string> tx, std::string text) { co_return co_await tx.send(std::move(text)); }

// With 60 bytes held, an item that brings the queue one byte under, to, or one byte over the bound: the first two go
// in at once; the last waits, the queue still holding 60 bytes, until the receiver takes the first item.
TEST_F(BoundedQueueTest, AnItemThatWouldPassTheByteBoundWaitsForRoom) {
  struct Case {
    size_t bytes;
    bool fits;
  } cases[] = {{kBound - 60 - 1, true}, {kBound - 60, true}, {kBound - 60 + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto queue = byte_queue();
    auto& tx = queue.first;
    auto& rx = queue.second;
    ASSERT_TRUE(tx.try_send(std::string(60, 'a')));
    EXPECT_EQ(tx.full(c.bytes), !c.fits);
    if (c.fits) {
      EXPECT_TRUE(tx.try_send(std::string(c.bytes, 'b')));
      EXPECT_EQ(tx.bytes(), 60 + c.bytes);
      EXPECT_LE(tx.bytes(), kBound);
      continue;
    }
    EXPECT_FALSE(tx.try_send(std::string(c.bytes, 'b')));
    auto waiting = spawn(ex(), send_text(tx, std::string(c.bytes, 'b')));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
    EXPECT_EQ(tx.bytes(), 60u);
    EXPECT_TRUE(tx.full(c.bytes));
    EXPECT_TRUE(tx.full(1));  // nothing goes before the waiting sender, however small
    EXPECT_EQ(rx.try_receive(), std::string(60, 'a'));
    kit::Result<bool> sent = run(waiting.join());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(tx.bytes(), c.bytes);
  }
}

// An item as large as the bound, or larger, goes in once the queue is empty, and then alone: nothing else goes in
// beside the larger one until the receiver has taken it.
TEST_F(BoundedQueueTest, AnItemLargerThanTheByteBoundGoesAloneIntoAnEmptyQueue) {
  struct Case {
    size_t bytes;
    bool alone;  // whether even a one-byte item waits beside it
  } cases[] = {{kBound - 1, false}, {kBound, true}, {kBound + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto queue = byte_queue();
    auto& tx = queue.first;
    auto& rx = queue.second;
    ASSERT_TRUE(tx.try_send("xy"));
    EXPECT_FALSE(tx.try_send(std::string(c.bytes, 'b')));  // two bytes are held already
    auto large = spawn(ex(), send_text(tx, std::string(c.bytes, 'b')));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
    EXPECT_EQ(rx.try_receive(), "xy");
    ASSERT_TRUE(run(large.join()).value());
    EXPECT_EQ(tx.bytes(), c.bytes);
    EXPECT_EQ(tx.full(1), c.alone);
    EXPECT_EQ(tx.try_send("y"), !c.alone);
    EXPECT_LE(tx.bytes(), std::max(c.bytes, kBound));
    EXPECT_EQ(rx.try_receive(), std::string(c.bytes, 'b'));
    EXPECT_FALSE(tx.full(1));
  }
}

Awaitable<std::optional<std::string>> receive_held(BoundedReceiver<std::string>& rx) {
  co_return co_await rx.receive_held();
}

// An item taken with receive_held() counts until the receiver lets it go, by done() or by its next receive: a
// sender whose item would pass the bound beside it waits, and one larger than the bound waits although the queue is
// empty. Its place in the queue is free at once. A plain receive counts nothing once it has taken its item.
TEST_F(BoundedQueueTest, AnItemTheReceiverHoldsCountsUntilItLetsGo) {
  for (bool by_done : {true, false}) {
    SCOPED_TRACE(by_done ? "let go by done()" : "let go by the next receive");
    auto queue = byte_queue();
    auto& tx = queue.first;
    auto& rx = queue.second;
    ASSERT_TRUE(tx.try_send(std::string(60, 'a')));
    EXPECT_EQ(run(receive_held(rx)), std::string(60, 'a'));
    EXPECT_EQ(tx.bytes(), 60u);
    EXPECT_TRUE(tx.full(kBound - 60 + 1));
    EXPECT_FALSE(tx.full(kBound - 60));
    auto larger = spawn(ex(), send_text(tx, std::string(kBound + 1, 'b')));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
    if (by_done) {
      rx.done();
    } else {
      auto next = spawn(ex(), receive_held(rx));  // lets go, then takes the larger item once it is in
      EXPECT_EQ(run(next.join()).value(), std::string(kBound + 1, 'b'));
    }
    ASSERT_TRUE(run(larger.join()).value());
    EXPECT_EQ(tx.bytes(), kBound + 1);
    EXPECT_TRUE(tx.full(1));
  }
  auto queue = byte_queue();
  ASSERT_TRUE(queue.first.try_send(std::string(60, 'a')));
  EXPECT_EQ(queue.second.try_receive(), std::string(60, 'a'));
  EXPECT_EQ(queue.first.bytes(), 0u);
}

// Senders keep to the line: a small item that would find room waits behind an older sender whose item does not,
// whether it tries at once or waits. When the older one is cancelled, the room it waited for goes to those behind
// it at once; else they follow it once it has found room (here it is as large as the bound, so it goes alone).
TEST_F(BoundedQueueTest, ASmallItemWaitsBehindAnOlderSenderWhoseItemFindsNoRoom) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "the older one cancelled" : "room freed");
    auto queue = byte_queue();
    auto& tx = queue.first;
    auto& rx = queue.second;
    ASSERT_TRUE(tx.try_send(std::string(90, 'a')));
    auto large = spawn(ex(), send_text(tx, std::string(kBound, 'b')));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
    EXPECT_TRUE(tx.full(1));
    EXPECT_FALSE(tx.try_send("c"));
    auto small = spawn(ex(), send_text(tx, "d"));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 2; }));
    EXPECT_EQ(tx.bytes(), 90u);
    if (cancel) {
      large.cancel();
      EXPECT_FALSE(run(large.join()));
      EXPECT_TRUE(run(small.join()).value());
      EXPECT_EQ(rx.try_receive(), std::string(90, 'a'));
      EXPECT_EQ(rx.try_receive(), "d");
    } else {
      EXPECT_EQ(rx.try_receive(), std::string(90, 'a'));
      EXPECT_TRUE(run(large.join()).value());
      EXPECT_EQ(rx.try_receive(), std::string(kBound, 'b'));  // alone: "d" got room only after it
      EXPECT_TRUE(run(small.join()).value());
      EXPECT_EQ(rx.try_receive(), "d");
    }
    EXPECT_FALSE(rx.try_receive());
  }
}

}  // namespace
}  // namespace runtime
