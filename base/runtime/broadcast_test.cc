#include "base/runtime/broadcast.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/runtime/task.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using BroadcastTest = testing::RuntimeTest;

TEST_F(BroadcastTest, EverySubscriberGetsItsOwnCopyOfWhatCameAfterItSubscribed) {
  BroadcastSender<std::string> events(4);
  EXPECT_EQ(events.send("before anyone listened"), 0u);
  auto a = events.subscribe();
  auto b = events.subscribe();
  EXPECT_EQ(events.send("one"), 2u);
  EXPECT_EQ(run(a.receive()).item, "one");
  EXPECT_EQ(run(b.receive()).item, "one");
  EXPECT_FALSE(a.try_receive());
}

TEST_F(BroadcastTest, ASlowSubscriberIsToldHowManyItMissed) {
  BroadcastSender<int> events(3);
  auto slow = events.subscribe();
  for (int i = 0; i < 8; ++i) events.send(i);
  Received<int> lag = run(slow.receive());
  EXPECT_FALSE(lag.item);
  EXPECT_EQ(lag.missed, 5u);
  for (int expect : {5, 6, 7}) EXPECT_EQ(run(slow.receive()).item, expect);
  EXPECT_FALSE(slow.try_receive());
}

// An item is held only while a subscriber has yet to take it: a subscriber that took it, or left, no longer keeps it
// in the channel, however deep the channel is.
TEST_F(BroadcastTest, AnItemGoesOnceEverySubscriberTookItOrLeft) {
  BroadcastSender<std::shared_ptr<int>> events(256);
  auto a = events.subscribe();
  auto b = events.subscribe();
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> sent = item;
  events.send(std::move(item));
  EXPECT_EQ(**run(a.receive()).item, 1);
  EXPECT_FALSE(sent.expired());  // b has not taken it
  EXPECT_EQ(**run(b.receive()).item, 1);
  EXPECT_TRUE(sent.expired());

  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> unread = second;
  events.send(std::move(second));
  EXPECT_EQ(**run(a.receive()).item, 2);
  EXPECT_FALSE(unread.expired());
  {
    auto gone = std::move(b);  // b leaves without taking it
  }
  EXPECT_TRUE(unread.expired());

  // A subscriber that came later does not hold back what was sent before it.
  auto c = events.subscribe();
  auto third = std::make_shared<int>(3);
  std::weak_ptr<int> later = third;
  events.send(std::move(third));
  EXPECT_EQ(**run(a.receive()).item, 3);
  EXPECT_FALSE(later.expired());
  EXPECT_EQ(**run(c.receive()).item, 3);
  EXPECT_TRUE(later.expired());
}

TEST_F(BroadcastTest, SubscribersSeeTheEndOnceEverySenderIsGone) {
  BroadcastSender<int> events(4);
  auto sub = events.subscribe();
  auto second_sender = events;
  events.send(1);
  events.release();
  EXPECT_EQ(run(sub.receive()).item, 1);  // what was sent is still delivered
  auto waiting = spawn(ex(), sub.receive());
  std::this_thread::sleep_for(10ms);  // mostly parks it
  EXPECT_FALSE(waiting.is_finished());
  second_sender.release();
  kit::Result<Received<int>> end = run(waiting.join());
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closed());
}

TEST_F(BroadcastTest, AWaitingSubscriberWakesForTheNextItem) {
  BroadcastSender<int> events(4);
  auto sub = events.subscribe();
  auto waiting = spawn(ex(), sub.receive());
  std::this_thread::sleep_for(10ms);  // mostly parks it
  events.send(42);
  kit::Result<Received<int>> got = run(waiting.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->item, 42);
}

}  // namespace
}  // namespace runtime
