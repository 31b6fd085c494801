#include "shared/remote/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shared/remote/testing/standin_fixture.h"

namespace remote::live {
namespace {

using remote::ToPhone;
namespace to_phone = remote::to_phone;
using std::chrono::milliseconds;

// What the writer queue holds of `message`: its compact JSON text.
std::string text(const ToPhone& message) { return remote::to_phone_json(message); }

TEST(SocketAddress, FromTheBaseUrl) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/ws"},
      {"https://127.0.0.1:8443//", "wss://127.0.0.1:8443/v1/ws"},
      {"127.0.0.1:8080", "127.0.0.1:8080/v1/ws"},
      {"ws://h:1", "ws://h:1/v1/ws"},
      {"wss://h", "wss://h/v1/ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(socket_address(c.base), c.want) << c.base;
}

TEST(TopicSet, KeepsTopicsInByteOrder) {
  TopicSet topics;
  topics.add("b");
  topics.add("a");
  topics.add("B");
  topics.add("a");
  topics.remove("b");
  topics.remove("never");
  EXPECT_EQ(topics.snapshot(), (std::vector<std::string>{"B", "a"}));
}

// A bridge on the runtime with its own writer queue, stop flag, topic set and change queue.
class LiveTest : public testing::StandinTest {
 protected:
  LiveTest() {
    auto [tx, rx] = runtime::bounded_queue<std::string>(16);
    writer_rx_.emplace(std::move(rx));
    auto [stop, stopped] = runtime::watch(false);
    stop_.emplace(std::move(stop));
    auto [changes, changes_rx] = runtime::bounded_queue<json::Value>(16);
    changes_.emplace(std::move(changes));
    writer_tx_.emplace(std::move(tx));
    stopped_.emplace(std::move(stopped));
    changes_rx_.emplace(std::move(changes_rx));
  }

  void start() {
    bridge_ = runtime::spawn(ex(), live::run(access_, *writer_tx_, *stopped_, topics_, std::move(*changes_rx_)));
    writer_tx_.reset();
  }
  // Waits until the stand-in has received `n` live frames and gives them.
  std::vector<std::string> frames(std::size_t n) {
    EXPECT_TRUE(runtime::testing::eventually([&] { return hub().live_frames().size() >= n; }));
    return hub().live_frames();
  }
  // The next message's text, as the writer would take it.
  std::optional<std::string> next_to_phone() { return run(writer_rx_->receive()); }

  std::shared_ptr<TopicSet> topics_ = std::make_shared<TopicSet>();
  std::optional<WriterReceiver> writer_rx_;
  std::optional<WriterSender> writer_tx_;
  std::optional<runtime::WatchSender<bool>> stop_;
  std::optional<runtime::WatchReceiver<bool>> stopped_;
  std::optional<runtime::BoundedSender<json::Value>> changes_;
  std::optional<runtime::BoundedReceiver<json::Value>> changes_rx_;
  runtime::TaskHandle<void> bridge_;
};

const char* kAuthenticate = R"({"source":"chat","token":"tok","type":"authenticate"})";

TEST_F(LiveTest, SubscribesPassesChangesOnAndPushesToThePhone) {
  topics_->add("b");
  topics_->add("a");
  start();
  EXPECT_EQ(frames(3), (std::vector<std::string>{kAuthenticate, R"({"topic":"a","type":"subscribe"})",
                                                 R"({"topic":"b","type":"subscribe"})"}));
  ASSERT_TRUE(changes_->try_send(json::Value{{"type", "unsubscribe"}, {"topic", "a"}}));
  EXPECT_EQ(frames(4).back(), R"({"topic":"a","type":"unsubscribe"})");

  hub().push(" {\"b\":1,\n \"a\":2} ");
  hub().push("[1,2]");
  hub().push("not json");
  hub().push("1 2");
  hub().push("3");
  hub().push(R"({"a":1,"b":[{"c":0,"c":{"d":1,"d":2}}],"a":3})");  // names given twice keep their last values
  hub().push("4");
  EXPECT_EQ(next_to_phone(), text(to_phone::Push{json::Value{{"a", 2}, {"b", 1}}}));
  EXPECT_EQ(next_to_phone(), text(to_phone::Push{json::Value::array({1, 2})}));
  EXPECT_EQ(next_to_phone(), text(to_phone::Push{3}));  // the two frames between were dropped
  ASSERT_EQ(next_to_phone(),
            text(to_phone::Push{json::Value{{"a", 3}, {"b", json::Value::array({{{"c", {{"d", 2}}}}})}}}));
  EXPECT_EQ(next_to_phone(), text(to_phone::Push{4}));

  // Live off: the socket closes and the bridge ends without another attempt.
  stop_->send(true);
  EXPECT_TRUE(run(bridge_.join()));
  EXPECT_TRUE(runtime::testing::eventually([&] { return hub().live_sockets_open() == 0; }));
  EXPECT_EQ(hub().live_close_frames(), 1);
  EXPECT_EQ(hub().live_sockets_accepted(), 1);
}

TEST_F(LiveTest, ReconnectsAfterTheGatewayClosesAndSubscribesAgain) {
  runtime::ScopedTimings fast([](runtime::Timings& t) {
    t.remote.live_first_retry = milliseconds(5);
    t.remote.live_max_retry = milliseconds(20);
  });
  // The topic is in the set from the start: the first connection subscribes to it once (a change sent while the
  // connection is being made could be seen in the set as well as in the change, and subscribe twice).
  topics_->add("x");
  start();
  frames(2);
  hub().close_live();
  // The next connection authenticates again and subscribes to the set's topics.
  EXPECT_EQ(frames(4), (std::vector<std::string>{kAuthenticate, R"({"topic":"x","type":"subscribe"})", kAuthenticate,
                                                 R"({"topic":"x","type":"subscribe"})"}));
  EXPECT_EQ(hub().live_sockets_accepted(), 2);
  stop_.reset();  // the sender gone ends the bridge too
  EXPECT_TRUE(run(bridge_.join()));
}

TEST_F(LiveTest, WaitsForATokenBeforeConnecting) {
  runtime::ScopedTimings fast([](runtime::Timings& t) {
    t.remote.live_first_retry = milliseconds(5);
    t.remote.live_max_retry = milliseconds(20);
  });
  access_->clear_token();
  start();
  access_->set_credential(base(), "later", std::nullopt);
  EXPECT_EQ(frames(1), (std::vector<std::string>{R"({"source":"chat","token":"later","type":"authenticate"})"}));
  EXPECT_EQ(hub().live_sockets_accepted(), 1);
  stop_->send(true);
  EXPECT_TRUE(run(bridge_.join()));
}

TEST_F(LiveTest, AClosedWriterQueueEndsTheConnection) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.remote.live_first_retry = std::chrono::hours(1); });
  start();
  frames(1);
  writer_rx_.reset();  // the phone's session has gone
  hub().push("1");
  EXPECT_TRUE(runtime::testing::eventually([&] { return hub().live_sockets_open() == 0; }));
  EXPECT_EQ(hub().live_close_frames(), 0);  // the socket is let go without a Close frame
  stop_->send(true);  // the bridge was waiting before its next attempt
  EXPECT_TRUE(run(bridge_.join()));
}

}  // namespace
}  // namespace remote::live
