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
#include "shared/remote/testing/slow_gateway.h"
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

// A dispatcher whose starters record what would have been started; forwarders end at once (or run until their
// stop flag is set), bridges wait for their stop flag.
class DispatchTest : public runtime::testing::RuntimeTest {
 protected:
  // How a test's dispatcher is made.
  struct Options {
    UploadLimits uploads = {};
    std::size_t requests = kMaxRunningRequests;
    bool hold_forwarders = false;  // the recorded forwarders run until their stop flag is set
    bool real_forwarders = false;  // the program's own forwarders, to the gateway the test's access names
    LiveLimits live = {};
    std::size_t writer_bytes = kWriterQueueBytes;  // the text the writer queue holds
    WaitingLimits waiting = {};
  };

  DispatchTest() { build(); }
  ~DispatchTest() override {
    dispatcher_.reset();
    tasks_.stop(std::chrono::seconds(5));
  }

  // A fresh dispatcher made as `options` says, with fresh queues and records. The tasks of the one before end on the
  // runtime's threads: they are waited for, so that the records and the count of tasks are the new one's own.
  void build() { build(Options{}); }
  void build(Options options) {
    dispatcher_.reset();
    EXPECT_TRUE(runtime::testing::eventually([&] { return tasks_.size() == 0; }));
    {
      std::lock_guard lk(m_);
      forwards_.clear();
      lives_.clear();
    }
    auto [tx, rx] = writer_queue(options.writer_bytes);
    writer_tx_.emplace(tx);
    auto [ftx, frx] = runtime::unbounded_queue<RequestEnd>();
    writer_rx_.emplace(std::move(rx));
    finished_rx_.emplace(std::move(frx));
    Starters starters;
    if (!options.real_forwarders) {
      starters.forwarder = [this, hold = options.hold_forwarders](ForwardOrder o) -> runtime::Awaitable<void> {
        auto stop = o.stop;
        {
          std::lock_guard lk(m_);
          forwards_.push_back(std::move(o));
        }
        if (!hold) co_return;
        while (!stop.get() && co_await stop.changed()) {
        }
      };
    }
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
    dispatcher_.emplace(access_, std::move(tx), std::move(ftx), tasks_, std::move(starters), options.uploads,
                        options.requests, options.live, options.waiting);
  }

  // The text of a message, as the writer queue holds it.
  static std::string text(const ToPhone& message) { return to_phone_json(message); }
  // A JSON body whose text is `bytes` long (at least 11).
  static json::Value body_of_size(std::size_t bytes) { return {{"text", std::string(bytes - 11, 'b')}}; }
  // The multipart form `order` should carry for `file`, with the boundary its content type names.
  static std::string form_for(const ForwardOrder& order, const gateway::Upload& file) {
    const std::string prefix = "multipart/form-data; boundary=";
    if (!order.payload || order.payload->content_type.rfind(prefix, 0) != 0) return "(not a form)";
    return gateway::multipart_body(file, order.payload->content_type.substr(prefix.size()));
  }
  // What `order` sends, as text.
  static std::string sent(const ForwardOrder& order) { return order.payload ? *order.payload->bytes : "(nothing)"; }

  std::optional<StartedRequest> d(FromPhone m) { return dispatcher_->dispatch(std::move(m)); }
  // The text of the next message the phone would get.
  std::string next_out() {
    std::optional<std::string> m;
    EXPECT_TRUE(runtime::testing::eventually([&] { return (m = writer_rx_->try_receive()).has_value(); }));
    return m ? *m : std::string();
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

  // Signed in to nothing the recorded forwarders reach; a turn gets this machine's environment.
  std::shared_ptr<GatewayAccess> access_ =
      std::make_shared<GatewayAccess>(nullptr, [] { return json::Value{{"machine", "m"}}; });
  runtime::TaskGroup tasks_{ex()};
  std::optional<WriterSender> writer_tx_;  // what the test itself queues, as a forwarder would
  std::optional<WriterReceiver> writer_rx_;
  std::optional<runtime::QueueReceiver<RequestEnd>> finished_rx_;
  std::optional<Dispatcher> dispatcher_;
  std::mutex m_;
  std::deque<ForwardOrder> forwards_;
  std::deque<LiveOrder> lives_;
  std::atomic<int> bridges_ended_{0};
};

std::string failed(std::uint64_t id, std::string_view reason) {
  return to_phone_json(to_phone::Failed{id, std::string(reason)});
}
from_phone::Request upload_request(std::uint64_t id, std::optional<json::Value> body,
                                   const char* path = "/v1/chat/uploads") {
  return {id, "POST", path, std::move(body)};
}

// A request starts its forwarder with the payload made from its body (a turn's with this machine's environment
// merged in), that payload's share of the session's payload budget, and the session's answer budget.
TEST_F(DispatchTest, ARequestStartsAForwarderWithItsPayloadAndItsShare) {
  build({.waiting = {.uncounted = 0}});
  struct Case {
    const char* name;
    from_phone::Request request;
    std::optional<std::string> json;  // what the forwarder sends
  } cases[] = {
      {"no body", {4, "GET", "/v1/meta", std::nullopt}, std::nullopt},
      {"a body", {5, "POST", "/v1/chat/history", json::Value{{"b", 1}, {"a", 2}}}, R"({"a":2,"b":1})"},
      {"a turn", {6, "POST", "/v1/chat/stream", json::Value{{"text", "hi"}}}, R"({"machine":"m","text":"hi"})"},
  };
  std::size_t held = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto started = d(c.request);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, c.request.id);
    auto& order = forward(i);
    EXPECT_EQ(order.id, c.request.id);
    EXPECT_EQ(order.route.path, c.request.path);
    ASSERT_EQ(order.payload.has_value(), c.json.has_value());
    if (c.json) {
      EXPECT_EQ(order.payload->content_type, "application/json");
      EXPECT_EQ(*order.payload->bytes, *c.json);
    }
    EXPECT_EQ(order.payload_room.bytes(), c.json ? c.json->size() : 0u);
    held += order.payload_room.bytes();
    EXPECT_EQ(dispatcher_->payload_bytes(), held);
    ASSERT_TRUE(order.answers);
    EXPECT_EQ(order.answers, forward(0).answers);  // one budget for the session's answers
    started->stop.send(true);
    EXPECT_TRUE(order.stop.get());
  }
  EXPECT_FALSE(writer_rx_->try_receive());
}

TEST_F(DispatchTest, ARefusedRouteIsAnsweredAndNothingStarts) {
  EXPECT_FALSE(d(from_phone::Request{5, "DELETE", "/v1/meta", std::nullopt}));
  EXPECT_EQ(next_out(), failed(5, "DELETE /v1/meta is not something this computer does for a phone"));
  EXPECT_EQ(forwards(), 0u);
}

// What cannot be sent is refused by dispatch at once, with the reason the payload could not be made: nothing
// starts and nothing is held. An upload announced with a name or a type past the longest taken is refused before
// it is held; a body whose JSON text, written again, is longer than a phone's message can be is refused.
TEST_F(DispatchTest, ARequestWhosePayloadCannotBeMadeIsRefusedAtOnce) {
  d(from_phone::Request{1, "POST", "/v1/chat/stream", json::Value::array({1})});
  EXPECT_EQ(next_out(), failed(1, "a turn that is not an object"));
  d(upload_request(2, json::Value{{"type", "image"}}));
  d(from_phone::Chunk{2, "eA=="});
  EXPECT_FALSE(d(from_phone::End{2}));
  EXPECT_EQ(next_out(), failed(2, "a file type that is not one: `image` has no subtype"));
  const std::string at_most(kMaxUploadLabelBytes, 'n');
  const std::string too_long(kMaxUploadLabelBytes + 1, 'n');
  for (const json::Value& body : {json::Value{{"name", too_long}}, json::Value{{"type", too_long}}}) {
    EXPECT_FALSE(d(upload_request(3, body)));
    EXPECT_EQ(next_out(), failed(3, kUploadLabelTooLong));
    EXPECT_FALSE(d(from_phone::End{3}));
    EXPECT_EQ(next_out(), failed(3, kEndNobodyAsked));
  }
  EXPECT_FALSE(d(upload_request(4, json::Value{{"name", at_most}, {"type", "text/" + at_most.substr(5)}})));
  EXPECT_EQ(dispatcher_->pending_uploads(), 1u);
  EXPECT_FALSE(writer_rx_->try_receive());
  d(from_phone::End{4});
  // Each control character is written as six: a body of a sixth of a message and a little more is written longer
  // than a phone's message can be.
  const std::string controls(gateway::kMaxBodyPayload / 6 + 1, '\x01');
  EXPECT_FALSE(d(from_phone::Request{5, "POST", "/v1/chat/history", json::Value{{"s", controls}}}));
  EXPECT_EQ(next_out(), failed(5, gateway::kBodyTooLarge));
  EXPECT_EQ(forwards(), 1u);
  EXPECT_EQ(dispatcher_->pending_uploads(), 0u);
  EXPECT_EQ(dispatcher_->payload_bytes(), 0u);
  EXPECT_EQ(dispatcher_->held_refusals(), 0u);
}

TEST_F(DispatchTest, AnUploadIsCollectedAndForwardedAtItsEnd) {
  build({.waiting = {.uncounted = 0}});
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
    EXPECT_EQ(sent(order), form_for(order, {c.file_name, c.type, "hello"}));
    EXPECT_EQ(order.payload_room.bytes(), sent(order).size());
    ++id;
  }
  EXPECT_EQ(dispatcher_->pending_uploads(), 0u);
}

TEST_F(DispatchTest, AnEndRightAfterTheRequestForwardsAnEmptyFile) {
  d(upload_request(1, std::nullopt));
  ASSERT_TRUE(d(from_phone::End{1}));
  auto& order = forward(0);
  EXPECT_EQ(sent(order), form_for(order, {"file", "application/octet-stream", ""}));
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
  build({.uploads = {.file = 6}});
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
  auto& order = forward(0);
  EXPECT_EQ(sent(order), form_for(order, {"file", "application/octet-stream", "xxxxxx"}));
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
  EXPECT_EQ(sent(order), form_for(order, {"second", "application/octet-stream", ""}));
  EXPECT_FALSE(writer_rx_->try_receive());
}

// What a session's unfinished uploads hold together is the memory their bytes take: a file grows into twice the
// memory it had (here 100, 200, 400, then 800 bytes for 500 bytes of file), never past what the limit leaves; what
// would pass the limit is refused and its upload discarded.
TEST_F(DispatchTest, TheSessionsUploadLimitCountsTheMemoryTheFilesTake) {
  build({.uploads = {.session = 1000}});
  const std::string hundred = kit::base64_encode(std::string(100, 'x'));
  d(upload_request(1, std::nullopt));
  for (int i = 0; i < 5; ++i) d(from_phone::Chunk{1, hundred});
  EXPECT_EQ(dispatcher_->pending_bytes(), 800u);
  d(upload_request(2, std::nullopt));
  d(from_phone::Chunk{2, kit::base64_encode(std::string(200, 'y'))});
  EXPECT_EQ(dispatcher_->pending_bytes(), 1000u);
  d(from_phone::Chunk{2, "eA=="});
  EXPECT_EQ(next_out(), failed(2, kUploadsTooLarge));
  EXPECT_EQ(dispatcher_->pending_bytes(), 800u);
  for (int i = 0; i < 5; ++i) d(from_phone::Chunk{1, hundred});  // grows to the whole limit, no further
  EXPECT_EQ(dispatcher_->pending_bytes(), 1000u);
  ASSERT_TRUE(d(from_phone::End{1}));
  EXPECT_EQ(sent(forward(0)), form_for(forward(0), {"file", "application/octet-stream", std::string(1000, 'x')}));
  EXPECT_EQ(dispatcher_->pending_bytes(), 0u);
  EXPECT_FALSE(writer_rx_->try_receive());
}

// A session runs at most its limit of requests, and holds at most its limit of unfinished uploads apart from them:
// reaching either is allowed, one more is refused with its own text, unfinished uploads (the phone may abandon them)
// take no running request's place, an upload whose end finds every place taken is refused, and a request that has
// gone makes room again.
TEST_F(DispatchTest, RunningRequestsAndUnfinishedUploadsHaveLimitsOfTheirOwn) {
  build({.uploads = {.count = 2}, .requests = 3, .hold_forwarders = true});
  auto meta = [](std::uint64_t id) { return from_phone::Request{id, "GET", "/v1/meta", std::nullopt}; };
  std::vector<StartedRequest> running;  // held as the session holds them: a dropped stop flag ends its forwarder
  auto started = [&](FromPhone m) {
    auto s = d(std::move(m));
    if (s) running.push_back(std::move(*s));
    return s.has_value();
  };
  ASSERT_TRUE(started(meta(1)));
  EXPECT_FALSE(started(upload_request(3, std::nullopt)));
  EXPECT_FALSE(started(upload_request(4, std::nullopt)));
  EXPECT_FALSE(started(upload_request(5, std::nullopt)));
  EXPECT_EQ(next_out(), failed(5, kTooManyUploads));
  EXPECT_FALSE(started(upload_request(4, std::nullopt)));  // announced again: it takes its own place
  EXPECT_FALSE(writer_rx_->try_receive());
  ASSERT_TRUE(started(meta(2)));
  ASSERT_TRUE(started(meta(6)));
  EXPECT_EQ(dispatcher_->running_requests(), 3u);
  EXPECT_EQ(dispatcher_->pending_uploads(), 2u);
  EXPECT_FALSE(started(meta(7)));
  EXPECT_EQ(next_out(), failed(7, kTooManyRequests));
  EXPECT_FALSE(started(from_phone::End{3}));
  EXPECT_EQ(next_out(), failed(3, kTooManyRequests));
  EXPECT_EQ(dispatcher_->pending_uploads(), 1u);

  running.front().stop.send(true);
  EXPECT_TRUE(runtime::testing::eventually([&] { return dispatcher_->running_requests() == 2; }));
  EXPECT_TRUE(started(from_phone::End{4}));
  (void)forward(3);  // the forwarders record their orders as they start, in no fixed order
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < forwards(); ++i) ids.push_back(forward(i).id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4, 6}));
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
// at, or one byte over the refusal's text, the refusal is queued, queued, or held until send_held() finds room,
// although the queue holds a single message.
TEST_F(DispatchTest, ARefusalThatFindsTooFewBytesInTheWriterQueueIsHeld) {
  constexpr std::size_t kBound = 2048;
  const std::size_t refusal = failed(9, kEndNobodyAsked).size();
  struct Case {
    const char* name;
    std::size_t room;
    bool held;
  } cases[] = {{"one under", refusal + 1, false}, {"at", refusal, false}, {"one over", refusal - 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({.writer_bytes = kBound});
    const std::size_t bare = text(to_phone::Reply{1, 200, json::Value("")}).size();
    const std::string answer = text(to_phone::Reply{1, 200, json::Value(std::string(kBound - c.room - bare, 'a'))});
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

// A request's payload takes its share of the session's payload budget as it starts, never waiting: with another
// request's payload leaving room one byte over, at, or one byte under the payload's size, the request starts,
// starts, or is refused at once (kPayloadsFull) with nothing held, so the phone's next frames are read. A payload
// larger than the whole budget starts alone, and is refused beside another. A small payload takes no share and
// always starts, even beside one that fills the budget; one byte larger, it is counted. Once the other's share goes
// (its gateway has answered), the request refused starts when the phone sends it again.
TEST_F(DispatchTest, APayloadThatFindsNoRoomInThePayloadBudgetIsRefusedAtOnce) {
  constexpr std::size_t kBound = 2048;
  constexpr std::size_t kBytes = 500;
  constexpr std::size_t kSmall = 100;
  struct Case {
    const char* name;
    std::size_t other;  // what another request's payload holds (0: none)
    std::size_t bytes;  // this one's payload
    bool starts;
    std::size_t uncounted = 0;  // the largest payload that takes no share
  } cases[] = {
      {"a byte to spare", kBound - kBytes - 1, kBytes, true},
      {"room for it exactly", kBound - kBytes, kBytes, true},
      {"a byte short", kBound - kBytes + 1, kBytes, false},
      {"larger than the budget, alone", 0, kBound + 1, true},
      {"larger than the budget, beside another", 100, kBound + 1, false},
      {"small, beside one larger than the budget", kBound + 1, kSmall, true, kSmall},
      {"a byte more than small, beside it", kBound + 1, kSmall + 1, false, kSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({.waiting = {.payloads = kBound, .uncounted = c.uncounted}});
    std::size_t first = 0;  // the index of this request's order
    if (c.other > 0) {
      ASSERT_TRUE(d(from_phone::Request{1, "POST", "/v1/chat/history", body_of_size(c.other)}));
      EXPECT_EQ(forward(0).payload_room.bytes(), c.other);
      first = 1;
    }
    const from_phone::Request request{2, "POST", "/v1/chat/history", body_of_size(c.bytes)};
    auto started = d(request);
    EXPECT_EQ(started.has_value(), c.starts);
    EXPECT_EQ(dispatcher_->held_refusals(), 0u);
    if (c.starts) {
      const std::size_t counted = c.bytes > c.uncounted ? c.bytes : 0;
      EXPECT_EQ(forward(first).payload_room.bytes(), counted);
      EXPECT_EQ(dispatcher_->payload_bytes(), c.other + counted);
      EXPECT_FALSE(writer_rx_->try_receive());
      continue;
    }
    EXPECT_EQ(next_out(), failed(2, kPayloadsFull));
    EXPECT_EQ(dispatcher_->payload_bytes(), c.other);
    EXPECT_EQ(forwards(), first);
    forward(0).payload_room.release();  // the other request's gateway has answered
    EXPECT_EQ(dispatcher_->payload_bytes(), 0u);
    ASSERT_TRUE(d(request));
    EXPECT_EQ(forward(first).payload_room.bytes(), c.bytes);
  }
}

// A request waits on nothing in the writer queue: with the queue's bytes taken and a larger message waiting for
// room there, a request whose payload is larger than the room left still starts, its payload counted apart. A
// refusal meanwhile waits its turn behind the waiting message, held until send_held(): the queue is a line.
TEST_F(DispatchTest, ARequestStartsWhateverTheWriterQueueHoldsWhileARefusalWaitsItsTurn) {
  constexpr std::size_t kBound = 2048;
  build({.writer_bytes = kBound, .waiting = {.uncounted = 0}});
  const std::size_t bare = text(to_phone::Reply{1, 200, json::Value("")}).size();
  const std::string answer = text(to_phone::Reply{1, 200, json::Value(std::string(kBound - 1000 - bare, 'a'))});
  ASSERT_TRUE(writer_tx_->try_send(answer));  // 1000 bytes left
  const std::string larger = text(to_phone::Reply{2, 200, json::Value(std::string(1500 - bare, 'l'))});
  auto waiting = runtime::spawn(ex(), writer_tx_->send(larger));
  ASSERT_TRUE(runtime::testing::eventually([&] { return writer_tx_->waiting() == 1; }));

  EXPECT_FALSE(d(from_phone::Request{8, "DELETE", "/v1/meta", std::nullopt}));
  EXPECT_EQ(dispatcher_->held_refusals(), 1u);
  EXPECT_TRUE(d(from_phone::Request{9, "POST", "/v1/chat/history", body_of_size(1500)}));
  EXPECT_EQ(forward(0).payload_room.bytes(), 1500u);
  EXPECT_EQ(dispatcher_->payload_bytes(), 1500u);
  EXPECT_EQ(writer_tx_->bytes(), answer.size());

  EXPECT_EQ(next_out(), answer);  // the phone reads: the waiting message goes in, then the refusal
  auto queued = run(waiting.join());
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  run(dispatcher_->send_held());
  EXPECT_EQ(next_out(), larger);
  EXPECT_EQ(next_out(), failed(8, "DELETE /v1/meta is not something this computer does for a phone"));
}

// With the program's own forwarders: a voice note's payload holds its share of the payload budget while the
// gateway holds the note, and another that finds no room beside it is refused at once while requests without a
// payload, or with a small one (a cancel), still go through; once the gateway has answered, the share has gone and
// a note starts again.
TEST_F(DispatchTest, APayloadsShareGoesOnceTheGatewayHasAnswered) {
  remote::testing::SlowGateway gateway(10);
  access_->set_credential(gateway.base(), "tok", json::Value::object());
  build({.real_forwarders = true, .waiting = {.payloads = 64 << 10, .uncounted = 1024}});
  const std::string note = kit::base64_encode(std::string(40 << 10, 'v'));
  std::vector<StartedRequest> open;  // held as the session holds them
  auto send_note = [&](std::uint64_t id) {
    const json::Value named = {{"name", "note.m4a"}, {"type", "audio/mp4"}};
    EXPECT_FALSE(d(upload_request(id, named, "/v1/chat/transcribe")));
    EXPECT_FALSE(d(from_phone::Chunk{id, note}));
    auto started = d(from_phone::End{id});
    if (started) open.push_back(std::move(*started));
    return started.has_value();
  };
  ASSERT_TRUE(send_note(1));
  ASSERT_TRUE(runtime::testing::eventually([&] { return gateway.transcriptions_held() == 1; }));
  const std::size_t form = dispatcher_->payload_bytes();
  EXPECT_GT(form, std::size_t{40} << 10);

  EXPECT_FALSE(send_note(2));
  EXPECT_EQ(next_out(), failed(2, kPayloadsFull));
  EXPECT_EQ(dispatcher_->held_refusals(), 0u);
  auto meta = d(from_phone::Request{3, "GET", "/v1/meta", std::nullopt});
  ASSERT_TRUE(meta);
  EXPECT_EQ(next_out(), text(to_phone::Reply{3, 200, json::Value(std::string(10, 'm'))}));
  auto cancel = d(from_phone::Request{5, "POST", "/v1/chat/cancel", body_of_size(1024)});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(next_out(), text(to_phone::Reply{5, 200, json::Value::object()}));
  EXPECT_EQ(gateway.cancels(), 1);
  EXPECT_EQ(dispatcher_->payload_bytes(), form);

  // The gateway's transcript of a note, as told to the phone.
  auto transcript = [&](std::uint64_t id) {
    auto reply = json::parse(next_out());
    EXPECT_TRUE(reply && reply->value("t", "") == "reply" && reply->value("id", 0u) == id &&
                reply->value("status", 0) == 200);
    return reply ? (*reply)["body"].value("text", "") : "";
  };
  gateway.release();
  const std::string heard = "a voice note of " + std::to_string(form) + " bytes";
  EXPECT_EQ(transcript(1), heard);
  EXPECT_TRUE(runtime::testing::eventually([&] { return dispatcher_->payload_bytes() == 0; }));
  ASSERT_TRUE(send_note(4));
  EXPECT_EQ(transcript(4), heard);
  EXPECT_TRUE(runtime::testing::eventually([&] { return dispatcher_->payload_bytes() == 0; }));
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
  build({.live = {.topics = 2, .changes = 64, .topic_bytes = 5}});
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
  build({.live = {.topics = 64, .changes = 3}});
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
