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
    EXPECT_FALSE(tx.full(kBound - 60));  // a smaller item that finds room may go before the waiting sender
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

Awaitable<std::optional<BoundedReservation<std::string>>> reserve_bytes(BoundedSender<std::string> tx, size_t bytes) {
  co_return co_await tx.reserve(bytes);
}

// A sender whose item finds room goes before an older one whose item does not, until as many senders as the queue
// holds items (4 here) have so passed it; then everyone waits behind it. The sender waiting after that gets room at
// once when the oldest is cancelled (the room it finds is passed on), or behind the oldest once room frees.
TEST_F(BoundedQueueTest, SmallerItemsGoBeforeAWaitingLargerOneUntilItHasBeenPassedAsOftenAsTheQueueHoldsItems) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "the oldest cancelled" : "room freed");
    auto queue = bounded_queue<std::string>(4, kBound, &text_bytes);
    auto& tx = queue.first;
    auto& rx = queue.second;
    auto held = tx.try_reserve(90);
    ASSERT_TRUE(held.has_value());
    auto large = spawn(ex(), send_text(tx, std::string(kBound, 'b')));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(tx.try_send("c"));  // passes the waiting one
      EXPECT_EQ(rx.try_receive(), "c");
    }
    auto small = spawn(ex(), send_text(tx, "d"));  // the fourth to pass it
    EXPECT_TRUE(run(small.join()).value());
    EXPECT_EQ(rx.try_receive(), "d");
    EXPECT_TRUE(tx.full(1));
    EXPECT_FALSE(tx.try_send("e"));  // it has been passed four times
    auto last = spawn(ex(), send_text(tx, "f"));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 2; }));
    if (cancel) {
      large.cancel();
      EXPECT_FALSE(run(large.join()));
      EXPECT_TRUE(run(last.join()).value());
      EXPECT_EQ(rx.try_receive(), "f");
    } else {
      held.reset();
      EXPECT_TRUE(run(large.join()).value());
      EXPECT_EQ(rx.try_receive(), std::string(kBound, 'b'));  // alone: "f" got room only after it
      EXPECT_TRUE(run(last.join()).value());
      EXPECT_EQ(rx.try_receive(), "f");
    }
    EXPECT_FALSE(rx.try_receive());
  }
}

Awaitable<bool> grow_by(BoundedReservation<std::string>& room, size_t bytes) { co_return co_await room.grow(bytes); }

// A reservation grows whenever the room is there, before older senders that wait, whatever their count; it waits
// while it is not. When every byte promised belongs to reservations waiting to grow and nothing is queued, nothing
// else would free room: the one asking grows past the bound at once, and the older one waits until room frees.
TEST_F(BoundedQueueTest, AReservationGrowsWithinTheBoundAndPastItOnlyWhenNothingElseWouldFreeRoom) {
  auto queue = byte_queue();
  auto& tx = queue.first;
  auto& rx = queue.second;
  auto first = tx.try_reserve(10);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(run(first->grow(40)));
  EXPECT_EQ(first->bytes(), 50u);
  ASSERT_TRUE(tx.try_send(std::string(40, 'a')));
  auto large = spawn(ex(), send_text(tx, std::string(20, 'b')));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
  EXPECT_TRUE(run(first->grow(10)));  // 100 now: before the older sender, as its room is there
  auto growing = spawn(ex(), grow_by(*first, 10));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 2; }));
  EXPECT_EQ(rx.try_receive(), std::string(40, 'a'));  // frees room for both
  EXPECT_TRUE(run(growing.join()).value());
  EXPECT_TRUE(run(large.join()).value());
  EXPECT_EQ(first->bytes(), 70u);
  EXPECT_EQ(rx.try_receive(), std::string(20, 'b'));

  auto second = tx.try_reserve(30);  // 100 promised between the two
  ASSERT_TRUE(second.has_value());
  auto first_grows = spawn(ex(), grow_by(*first, 10));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
  EXPECT_TRUE(run(second->grow(10)));  // every other byte belongs to a reservation waiting to grow
  EXPECT_EQ(second->bytes(), 40u);
  EXPECT_EQ(tx.waiting(), 1u);
  EXPECT_TRUE(second->send(std::string(40, 's')));
  EXPECT_EQ(tx.waiting(), 1u);  // past the bound only while nothing is queued
  EXPECT_EQ(rx.try_receive(), std::string(40, 's'));
  EXPECT_TRUE(run(first_grows.join()).value());
  EXPECT_EQ(first->bytes(), 80u);
}


// Room promised ahead of its item counts as held: with 60 bytes held, a reservation one under, at, or one over the
// rest is granted at once or waits, as an item of its size would; while it is held, an item that would pass the
// bound beside it waits, and it gets room again when the reservation is used (its item's own weight then counts) or
// given back unused.
TEST_F(BoundedQueueTest, AReservationHoldsRoomUntilItsItemGoesInOrItIsGivenBack) {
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
    EXPECT_EQ(tx.try_reserve(c.bytes).has_value(), c.fits);
    auto reserving = spawn(ex(), reserve_bytes(tx, c.bytes));
    if (!c.fits) {
      ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
      EXPECT_EQ(rx.try_receive(), std::string(60, 'a'));
    }
    auto room = run(reserving.join());
    ASSERT_TRUE(room && room->has_value());
    EXPECT_EQ((*room)->bytes(), c.bytes);
    const size_t held = c.fits ? 60 : 0;
    EXPECT_EQ(tx.bytes(), held);  // promised, not held
    EXPECT_TRUE(tx.full(kBound - held - c.bytes + 1));
    EXPECT_FALSE(tx.full(kBound - held - c.bytes));
    auto beside = spawn(ex(), send_text(tx, std::string(kBound - held - c.bytes + 1, 'b')));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
    EXPECT_TRUE((*room)->send(std::string(5, 'r')));  // lighter than promised: only its own 5 bytes count
    EXPECT_FALSE((*room)->send("again"));             // the room is used up
    EXPECT_TRUE(run(beside.join()).value());
    EXPECT_EQ(tx.bytes(), held + 5 + kBound - held - c.bytes + 1);
  }
  // Given back unused, the room goes to the sender waiting for it.
  auto queue = byte_queue();
  auto& tx = queue.first;
  auto room = tx.try_reserve(kBound);
  ASSERT_TRUE(room.has_value());
  auto waiting = spawn(ex(), send_text(tx, "x"));
  ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
  room.reset();
  EXPECT_TRUE(run(waiting.join()).value());
  EXPECT_EQ(tx.bytes(), 1u);
}

// A reservation keeps the queue open for its item, as a sender does; once the receiver is gone its send fails, and a
// reservation still waiting is released with nothing.
TEST_F(BoundedQueueTest, AReservationCountsAsASenderAndFailsOnceTheReceiverIsGone) {
  {
    auto queue = byte_queue();
    auto room = queue.first.try_reserve(10);
    ASSERT_TRUE(room.has_value());
    queue.first.release();
    EXPECT_TRUE(room->send("late"));
    EXPECT_EQ(run(queue.second.receive()), std::optional<std::string>("late"));
    EXPECT_FALSE(run(queue.second.receive()).has_value());  // the last sender is gone
  }
  {
    auto queue = byte_queue();
    auto& tx = queue.first;
    ASSERT_TRUE(tx.try_send(std::string(kBound, 'a')));
    auto reserving = spawn(ex(), reserve_bytes(tx, 1));
    ASSERT_TRUE(testing::eventually([&] { return tx.waiting() == 1; }));
    auto room = tx.try_reserve(1);
    EXPECT_FALSE(room.has_value());
    queue.second.close();
    auto got = run(reserving.join());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
}

}  // namespace
}  // namespace runtime
