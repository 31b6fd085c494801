#include "shared/remote/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/kit/text.h"
#include "shared/remote/writer.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace remote {
namespace {

// g++ and clang name the thread sanitizer apart.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// A dispatcher whose starters record what would have been started; forwarders end at once, bridges wait for
// their stop flag.
class DispatchTest : public runtime::testing::RuntimeTest {
 protected:
  DispatchTest() { build({}); }
  ~DispatchTest() override {
    dispatcher_.reset();
    tasks_.stop(std::chrono::seconds(5));
  }

  // A fresh dispatcher (and queues) whose uploads are held within `limits`, holding at most `requests`
  // requests and its live switches within `live`; with `hold_forwarders` the forwarders run until their stop
  // flag is set; it
  // holds at most `writer_bytes` of JSON text in its writer queue.
  void build(UploadLimits limits, std::size_t requests = kMaxRunningRequests, bool hold_forwarders = false,
             LiveLimits live = {}, std::size_t writer_bytes = kWriterQueueBytes) {
    dispatcher_.reset();
    auto [tx, rx] = writer_queue(writer_bytes);
    writer_tx_.emplace(tx);
    auto [ftx, frx] = runtime::unbounded_queue<RequestEnd>();
    writer_rx_.emplace(std::move(rx));
    finished_rx_.emplace(std::move(frx));
    Starters starters;
    starters.forwarder = [this, hold_forwarders](ForwardOrder o) -> runtime::Awaitable<void> {
      auto stop = o.stop;
      {
        std::lock_guard lk(m_);
        forwards_.push_back(std::move(o));
      }
      if (!hold_forwarders) co_return;
      while (!stop.get() && co_await stop.changed()) {
      }
    };
    starters.live = [this](LiveOrder o) -> runtime::Awaitable<void> {
      auto stop = o.stop;
      {
        std::lock_guard lk(m_);
        lives_.push_back(std::move(o));
      }
      while (!stop.get() && co_await stop.changed()) {
      }
      ++bridges_ended_;
    };
    dispatcher_.emplace(nullptr, std::move(tx), std::move(ftx), tasks_, std::move(starters), limits, requests,
                        live);
  }

  std::optional<StartedRequest> d(FromPhone m) { return dispatcher_->dispatch(std::move(m)); }
  // The next message the phone would get.
  ToPhone next_out() {
    std::optional<ToPhone> m;
    EXPECT_TRUE(runtime::testing::eventually([&] { return (m = writer_rx_->try_receive()).has_value(); }));
    return m ? *m : ToPhone{};
  }
  std::size_t forwards() {
    std::lock_guard lk(m_);
    return forwards_.size();
  }
  // Stays where it is while later orders come.
  ForwardOrder& forward(std::size_t i) {
    EXPECT_TRUE(runtime::testing::eventually([&] { return forwards() > i; }));
    std::lock_guard lk(m_);
    return forwards_.at(i);
  }
  LiveOrder& live(std::size_t i) {
    EXPECT_TRUE(runtime::testing::eventually([&] {
      std::lock_guard lk(m_);
      return lives_.size() > i;
    }));
    std::lock_guard lk(m_);
    return lives_.at(i);
  }

  runtime::TaskGroup tasks_{ex()};
  std::optional<runtime::BoundedSender<ToPhone>> writer_tx_;  // what the test itself queues, as a forwarder would
  std::optional<runtime::BoundedReceiver<ToPhone>> writer_rx_;
  std::optional<runtime::QueueReceiver<RequestEnd>> finished_rx_;
  std::optional<Dispatcher> dispatcher_;
  std::mutex m_;
  std::deque<ForwardOrder> forwards_;
  std::deque<LiveOrder> lives_;
  std::atomic<int> bridges_ended_{0};
};

ToPhone failed(std::uint64_t id, std::string_view reason) { return to_phone::Failed{id, std::string(reason)}; }
from_phone::Request upload_request(std::uint64_t id, std::optional<json::Value> body) {
  return {id, "POST", "/v1/chat/uploads", std::move(body)};
}

TEST_F(DispatchTest, ARequestOnAnAllowedRouteStartsAForwarder) {
  auto started = d(from_phone::Request{4, "GET", "/v1/meta", std::nullopt});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->id, 4u);
  auto& order = forward(0);
  EXPECT_EQ(order.id, 4u);
  EXPECT_EQ(order.route.path, "/v1/meta");
  EXPECT_FALSE(order.upload);
  started->stop.send(true);
  EXPECT_TRUE(order.stop.get());
}

TEST_F(DispatchTest, ARefusedRouteIsAnsweredAndNothingStarts) {
  EXPECT_FALSE(d(from_phone::Request{5, "DELETE", "/v1/meta", std::nullopt}));
  EXPECT_EQ(next_out(), failed(5, "DELETE /v1/meta is not something this computer does for a phone"));
  EXPECT_EQ(forwards(), 0u);
}

TEST_F(DispatchTest, AnUploadIsCollectedAndForwardedAtItsEnd) {
  struct Case {
    const char* name;
    std::optional<json::Value> body;
    std::string file_name, type;
  } cases[] = {
      {"named", json::Value{{"name", "a.png"}, {"type", "image/png"}}, "a.png", "image/png"},
      {"no body", std::nullopt, "file", "application/octet-stream"},
      {"number name", json::Value{{"name", 3}}, "file", "application/octet-stream"},
      {"empty name", json::Value{{"name", ""}}, "", "application/octet-stream"},
  };
  std::uint64_t id = 10;
  std::size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(d(upload_request(id, c.body)));
    EXPECT_FALSE(d(from_phone::Chunk{id, kit::base64_encode(std::string_view("hel"))}));
    EXPECT_FALSE(d(from_phone::Chunk{id, kit::base64_encode(std::string_view("lo"))}));
    EXPECT_EQ(forwards(), n);
    auto started = d(from_phone::End{id});
    ASSERT_TRUE(started);
    auto& order = forward(n++);
    ASSERT_TRUE(order.upload);
    EXPECT_EQ(order.upload->name, c.file_name);
    EXPECT_EQ(order.upload->content_type, c.type);
    EXPECT_EQ(order.upload->bytes, "hello");
    EXPECT_FALSE(order.body);
    ++id;
  }
  EXPECT_EQ(dispatcher_->pending_uploads(), 0u);
}

TEST_F(DispatchTest, AnEndRightAfterTheRequestForwardsAnEmptyFile) {
  d(upload_request(1, std::nullopt));
  ASSERT_TRUE(d(from_phone::End{1}));
  EXPECT_EQ(forward(0).upload->bytes, "");
}

TEST_F(DispatchTest, ABadChunkDiscardsTheUpload) {
  d(upload_request(1, std::nullopt));
  d(from_phone::Chunk{1, "QQ"});
  EXPECT_EQ(next_out(), failed(1, kChunkNotBase64));
  d(from_phone::Chunk{1, "QQ=="});
  EXPECT_EQ(next_out(), failed(1, kChunkNobodyAsked));
  EXPECT_FALSE(d(from_phone::End{1}));
  EXPECT_EQ(next_out(), failed(1, kEndNobodyAsked));
}

// The limit with small data: an upload may reach it exactly and is forwarded whole; the byte past it discards
// only the upload it was sent for.
TEST_F(DispatchTest, AnUploadMayReachTheLimitAndNotOneByteMore) {
  build({.file = 6});
  const std::string xxx = kit::base64_encode(std::string_view("xxx"));
  d(upload_request(1, std::nullopt));
  d(from_phone::Chunk{1, xxx});
  d(from_phone::Chunk{1, xxx});
  d(upload_request(2, std::nullopt));
  d(from_phone::Chunk{2, xxx});
  d(from_phone::Chunk{2, xxx});
  d(from_phone::Chunk{2, "eA=="});
  EXPECT_EQ(next_out(), failed(2, kUploadTooLarge));
  d(upload_request(3, std::nullopt));
  d(from_phone::Chunk{3, kit::base64_encode(std::string_view("1234567"))});  // one chunk past the limit
  EXPECT_EQ(next_out(), failed(3, kUploadTooLarge));
  EXPECT_EQ(dispatcher_->pending_uploads(), 1u);
  ASSERT_TRUE(d(from_phone::End{1}));
  EXPECT_EQ(forward(0).upload->bytes, "xxxxxx");
  EXPECT_FALSE(d(from_phone::End{2}));
  EXPECT_EQ(next_out(), failed(2, kEndNobodyAsked));
}

// The program's own limit is 64 MiB. Decoding that much takes half a minute under the thread sanitizer, so that
// pass leaves this case to the others (the limit itself is tested above with small data).
TEST_F(DispatchTest, TheProgramsUploadLimitIsSixtyFourMebibytes) {
  if (kThreadSanitizer) GTEST_SKIP() << "too heavy under the thread sanitizer";
  d(upload_request(1, std::nullopt));
  std::string mib(1 << 20, 'x');
  std::string chunk = kit::base64_encode(std::string_view(mib));
  for (int i = 0; i < 64; ++i) d(from_phone::Chunk{1, chunk});
  EXPECT_EQ(dispatcher_->pending_uploads(), 1u);
  EXPECT_FALSE(writer_rx_->try_receive());
  d(from_phone::Chunk{1, "eA=="});
  EXPECT_EQ(next_out(), failed(1, kUploadTooLarge));
  EXPECT_EQ(dispatcher_->pending_uploads(), 0u);
}

TEST_F(DispatchTest, ASecondRequestWithTheSameIdReplacesThePendingUpload) {
  d(upload_request(1, json::Value{{"name", "first"}}));
  d(from_phone::Chunk{1, "eA=="});
  d(upload_request(1, json::Value{{"name", "second"}}));
  ASSERT_TRUE(d(from_phone::End{1}));
  auto& order = forward(0);
  EXPECT_EQ(order.upload->name, "second");
  EXPECT_EQ(order.upload->bytes, "");
  EXPECT_FALSE(writer_rx_->try_receive());
}

// A session holds at most its limit of requests, running or collecting their file: reaching it is allowed, one
// more is refused, an upload's end within it starts, and a request that has gone makes room again.
TEST_F(DispatchTest, ARequestPastTheSessionsLimitIsRefusedUntilOneHasGone) {
  build({}, 3, /*hold_forwarders=*/true);
  auto meta = [](std::uint64_t id) { return from_phone::Request{id, "GET", "/v1/meta", std::nullopt}; };
  std::vector<StartedRequest> running;  // held as the session holds them: a dropped stop flag ends its forwarder
  auto started = [&](FromPhone m) {
    auto s = d(std::move(m));
    if (s) running.push_back(std::move(*s));
    return s.has_value();
  };
  ASSERT_TRUE(started(meta(1)));
  ASSERT_TRUE(started(meta(2)));
  EXPECT_FALSE(started(upload_request(3, std::nullopt)));
  EXPECT_FALSE(started(meta(4)));
  EXPECT_EQ(next_out(), failed(4, kTooManyRequests));
  EXPECT_FALSE(started(upload_request(5, std::nullopt)));
  EXPECT_EQ(next_out(), failed(5, kTooManyRequests));
  EXPECT_TRUE(started(from_phone::End{3}));
  EXPECT_EQ(dispatcher_->running_requests(), 3u);
  EXPECT_FALSE(started(meta(6)));
  EXPECT_EQ(next_out(), failed(6, kTooManyRequests));

  running.front().stop.send(true);
  EXPECT_TRUE(runtime::testing::eventually([&] { return dispatcher_->running_requests() == 2; }));
  EXPECT_TRUE(started(meta(7)));
  (void)forward(3);  // the forwarders record their orders as they start, in no fixed order
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < forwards(); ++i) ids.push_back(forward(i).id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 7}));
  EXPECT_FALSE(writer_rx_->try_receive());
  for (auto& r : running) r.stop.send(true);
}

// Refusals go straight onto the writer queue while it has room; once it is full they are held in order, with no
// task for each, until send_held() finds room for them.
TEST_F(DispatchTest, RefusalsThatFindTheWriterQueueFullAreHeldWithoutATaskEach) {
  auto refused = [&](std::uint64_t id) { EXPECT_FALSE(d(from_phone::End{id})); };
  for (std::uint64_t id = 0; id < kWriterQueueCapacity; ++id) refused(id);
  EXPECT_EQ(dispatcher_->held_refusals(), 0u);
  for (std::uint64_t id = kWriterQueueCapacity; id < kWriterQueueCapacity + 3; ++id) refused(id);
  EXPECT_EQ(dispatcher_->held_refusals(), 3u);
  EXPECT_EQ(tasks_.size(), 0u);

  for (std::uint64_t id = 0; id < 3; ++id) EXPECT_EQ(next_out(), failed(id, kEndNobodyAsked));
  run(dispatcher_->send_held());
  EXPECT_EQ(dispatcher_->held_refusals(), 0u);
  for (std::uint64_t id = 3; id < kWriterQueueCapacity + 3; ++id) EXPECT_EQ(next_out(), failed(id, kEndNobodyAsked));
  EXPECT_FALSE(writer_rx_->try_receive());
}

// A refusal counts its bytes as well: with a forwarder's message in the writer queue leaving room one byte under,
// at, or one byte over the refusal's JSON text, the refusal is queued, queued, or held until send_held() finds
// room, although the queue holds a single message.
TEST_F(DispatchTest, ARefusalThatFindsTooFewBytesInTheWriterQueueIsHeld) {
  constexpr std::size_t kBound = 2048;
  const std::size_t refusal = queued_bytes(failed(9, kEndNobodyAsked));
  struct Case {
    const char* name;
    std::size_t room;
    bool held;
  } cases[] = {{"one under", refusal + 1, false}, {"at", refusal, false}, {"one over", refusal - 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({}, kMaxRunningRequests, false, {}, kBound);
    const std::size_t bare = queued_bytes(to_phone::Reply{1, 200, json::Value("")});
    ToPhone answer = to_phone::Reply{1, 200, json::Value(std::string(kBound - c.room - bare, 'a'))};
    ASSERT_TRUE(writer_tx_->try_send(answer));
    EXPECT_FALSE(d(from_phone::End{9}));
    EXPECT_EQ(dispatcher_->held_refusals(), c.held ? 1u : 0u);
    EXPECT_LE(writer_tx_->bytes(), kBound);
    EXPECT_EQ(next_out(), answer);
    run(dispatcher_->send_held());
    EXPECT_EQ(dispatcher_->held_refusals(), 0u);
    EXPECT_EQ(next_out(), failed(9, kEndNobodyAsked));
  }
}

// A request's body counts in the writer queue's bytes while its forwarder holds it: with a forwarder's message in the
// queue leaving room one byte under, at, or one byte over the body's JSON text, the request starts, starts, or is
// held (nothing started) until send_held() finds the room. The forwarder is handed that room, which keeps the body's
// bytes from every other message until it goes.
TEST_F(DispatchTest, ARequestWhoseBodyFindsTooFewBytesInTheWriterQueueIsHeld) {
  constexpr std::size_t kBound = 2048;
  const json::Value body = {{"text", std::string(500, 'b')}};
  const std::size_t bytes = json::written_size(body);
  struct Case {
    const char* name;
    std::size_t room;
    bool held;
  } cases[] = {{"one under", bytes + 1, false}, {"at", bytes, false}, {"one over", bytes - 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The forwarders of the cases before end at once, but on the runtime's threads: wait until they are gone,
    // so that the count of tasks below is this case's own.
    ASSERT_TRUE(runtime::testing::eventually([&] { return tasks_.size() == 0; }));
    forwards_.clear();
    build({}, kMaxRunningRequests, false, {}, kBound);
    const std::size_t bare = queued_bytes(to_phone::Reply{1, 200, json::Value("")});
    ToPhone answer = to_phone::Reply{1, 200, json::Value(std::string(kBound - c.room - bare, 'a'))};
    ASSERT_TRUE(writer_tx_->try_send(answer));
    auto started = d(from_phone::Request{7, "POST", "/v1/chat/say", body});
    EXPECT_EQ(started.has_value(), !c.held);
    EXPECT_EQ(dispatcher_->holds_request(), c.held);
    if (c.held) {
      EXPECT_EQ(tasks_.size(), 0u);
      EXPECT_EQ(next_out(), answer);
      run(dispatcher_->send_held());
      EXPECT_FALSE(dispatcher_->holds_request());
      started = dispatcher_->take_started();
      EXPECT_FALSE(dispatcher_->take_started());  // once
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, 7u);
    ForwardOrder& order = forward(0);
    EXPECT_EQ(order.body, body);
    ASSERT_TRUE(order.room);
    EXPECT_EQ(order.room->bytes(), bytes);
    const std::size_t left = c.held ? kBound : c.room;  // beside what the queue holds
    EXPECT_TRUE(writer_tx_->full(left - bytes + 1));
    EXPECT_FALSE(writer_tx_->full(left - bytes));
    order.room.reset();
    EXPECT_FALSE(writer_tx_->full(left));
  }
}

// A slow request's large answer waiting for more room than the writer queue has holds up neither a refusal nor a
// request whose body finds room: both go before it, and the session keeps taking frames (nothing is held). The
// forwarder gets the session's account of kept bodies with its body's room.
TEST_F(DispatchTest, ARefusalOrABodyThatFindsRoomGoesBeforeALargerAnswerWaitingForIt) {
  constexpr std::size_t kBound = 2048;
  build({}, kMaxRunningRequests, false, {}, kBound);
  const std::size_t bare = queued_bytes(to_phone::Reply{1, 200, json::Value("")});
  ToPhone answer = to_phone::Reply{1, 200, json::Value(std::string(kBound - 1000 - bare, 'a'))};
  ASSERT_TRUE(writer_tx_->try_send(answer));  // 1000 bytes left
  auto waiting = runtime::spawn(ex(), writer_tx_->reserve(1500));
  ASSERT_TRUE(runtime::testing::eventually([&] { return writer_tx_->waiting() == 1; }));

  d(from_phone::Request{8, "DELETE", "/v1/meta", std::nullopt});
  EXPECT_EQ(dispatcher_->held_refusals(), 0u);
  const json::Value body = {{"text", std::string(500, 'b')}};
  auto started = d(from_phone::Request{9, "POST", "/v1/chat/say", body});
  EXPECT_TRUE(started.has_value());
  EXPECT_FALSE(dispatcher_->holds_request());
  ForwardOrder& order = forward(0);
  ASSERT_TRUE(order.room);
  EXPECT_EQ(order.room->bytes(), json::written_size(body));
  EXPECT_TRUE(order.kept);

  EXPECT_EQ(next_out(), answer);
  auto refusal = next_out();
  EXPECT_EQ(std::get<to_phone::Failed>(refusal).id, 8u);
  order.room.reset();
  auto room = run(waiting.join());
  ASSERT_TRUE(room && room->has_value());
}

TEST_F(DispatchTest, TopicsReachTheBridgeOnlyWhileLiveIsOn) {
  d(from_phone::Topic{"chats", true});  // ignored: live is off
  d(from_phone::Live{true});
  auto& first = live(0);
  EXPECT_TRUE(first.topics->snapshot().empty());
  d(from_phone::Topic{"chats", true});
  d(from_phone::Topic{"runs", false});
  EXPECT_EQ(first.topics->snapshot(), std::vector<std::string>{"chats"});
  auto a = first.changes.try_receive();
  auto b = first.changes.try_receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (json::Value{{"type", "subscribe"}, {"topic", "chats"}}));
  EXPECT_EQ(*b, (json::Value{{"type", "unsubscribe"}, {"topic", "runs"}}));
  EXPECT_FALSE(first.changes.try_receive());

  d(from_phone::Live{true});  // a second bridge with no topics; the first ends
  auto& second = live(1);
  EXPECT_TRUE(second.topics->snapshot().empty());
  EXPECT_TRUE(runtime::testing::eventually([&] { return bridges_ended_ == 1; }));
  d(from_phone::Live{false});
  EXPECT_FALSE(dispatcher_->live_on());
  EXPECT_TRUE(runtime::testing::eventually([&] { return bridges_ended_ == 2; }));
}

// One topic message and what comes of it, after the bridge has taken `taken` changes off its queue.
struct TopicStep {
  const char* name;
  std::size_t taken;
  std::string topic;
  bool on;
  bool ignored;                  // false: accepted, and its change queued
  std::vector<std::string> set;  // the switch's topics afterwards
};

json::Value topic_change(const std::string& topic, bool on) {
  return {{"type", on ? "subscribe" : "unsubscribe"}, {"topic", topic}};
}

// Runs `steps` against one live switch whose bridge takes changes only where a step says so: every accepted
// message queues its change and nothing else goes to the phone; a refused one is answered and changes neither
// the set nor the queue.
class TopicLimitTest : public DispatchTest {
 protected:
  void run_steps(std::span<const TopicStep> steps) {
    d(from_phone::Live{true});
    LiveOrder& bridge = live(0);
    std::deque<json::Value> queued;  // what the bridge should find on its queue, oldest first
    for (const TopicStep& step : steps) {
      SCOPED_TRACE(step.name);
      for (std::size_t i = 0; i < step.taken; ++i) {
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(bridge.changes.try_receive(), queued.front());
        queued.pop_front();
      }
      EXPECT_FALSE(d(from_phone::Topic{step.topic, step.on}));
      if (!step.ignored) queued.push_back(topic_change(step.topic, step.on));
      EXPECT_FALSE(writer_rx_->try_receive()) << "nothing goes to the phone";
      EXPECT_EQ(bridge.topics->snapshot(), step.set);
    }
    for (; !queued.empty(); queued.pop_front()) EXPECT_EQ(bridge.changes.try_receive(), queued.front());
    EXPECT_FALSE(bridge.changes.try_receive());
  }
};

// A switch holds at most its limit of topics: reaching it is allowed, a new one past it is ignored, while a known
// topic may still be turned on again or off, and a topic turned off makes room. A name longer than the limit is
// ignored, on or off.
TEST_F(TopicLimitTest, ANewTopicPastTheLimitIsIgnoredAndChangesNothing) {
  build({}, kMaxRunningRequests, false, {.topics = 2, .changes = 64, .topic_bytes = 5});
  const TopicStep steps[] = {
      {"the first", 0, "a", true, false, {"a"}},
      {"at the limit", 0, "b", true, false, {"a", "b"}},
      {"one past it", 0, "c", true, true, {"a", "b"}},
      {"a known one again", 0, "a", true, false, {"a", "b"}},
      {"off for one never on", 0, "c", false, false, {"a", "b"}},
      {"off for a known one", 0, "a", false, false, {"b"}},
      {"the room it made", 0, "ccccc", true, false, {"b", "ccccc"}},
      {"one past it again", 0, "d", true, true, {"b", "ccccc"}},
      {"a name longer than the limit, off", 0, "cccccc", false, true, {"b", "ccccc"}},
      {"room again", 0, "b", false, false, {"ccccc"}},
      {"a name longer than the limit, on", 0, "dddddd", true, true, {"ccccc"}},
  };
  run_steps(steps);
}

// The bridge takes changes only while it is connected: at most the limit wait for it. Reaching it is allowed;
// past it every topic message is refused and changes nothing, a known topic's off included, until the bridge
// takes changes again.
TEST_F(TopicLimitTest, ATopicMessageThatFindsTheChangeQueueFullIsIgnoredUntilTheBridgeTakesSome) {
  build({}, kMaxRunningRequests, false, {.topics = 64, .changes = 3});
  const TopicStep steps[] = {
      {"the first", 0, "a", true, false, {"a"}},
      {"the second", 0, "b", true, false, {"a", "b"}},
      {"at the limit", 0, "a", false, false, {"b"}},
      {"a new topic past it", 0, "c", true, true, {"b"}},
      {"off for a known one past it", 0, "b", false, true, {"b"}},
      {"after the bridge took one", 1, "c", true, false, {"b", "c"}},
      {"full again", 0, "d", true, true, {"b", "c"}},
      {"after the bridge took all", 3, "b", false, false, {"c"}},
  };
  run_steps(steps);
}

// The program's own limits: 256 topics on one switch, 256 changes waiting for its bridge, names of 4096 bytes.
TEST_F(TopicLimitTest, TheProgramsLimitsAre256TopicsAnd256WaitingChangesOf4096Bytes) {
  auto name = [](std::size_t i) { return "topic " + std::to_string(i); };
  std::vector<TopicStep> steps;
  std::vector<std::string> set;
  for (std::size_t i = 0; i < 256; ++i) {
    set.push_back(name(i));
    std::sort(set.begin(), set.end());
    steps.push_back({"up to the topic limit", 0, name(i), true, false, set});
  }
  steps.push_back({"past the change limit", 0, name(256), true, true, set});
  steps.push_back({"past the topic limit", 256, name(256), true, true, set});
  steps.push_back({"a name of 4097 bytes", 0, std::string(4097, 'n'), false, true, set});
  steps.push_back({"a name of 4096 bytes", 0, std::string(4096, 'n'), false, false, set});
  for (std::size_t i = 1; i < 256; ++i) steps.push_back({"up to the change limit", 0, name(256), false, false, set});
  steps.push_back({"past the change limit again", 0, name(256), false, true, set});
  run_steps(steps);
}

}  // namespace
}  // namespace remote
