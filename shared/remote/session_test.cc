#include "shared/remote/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "peers/phone/phone.h"
#include "peers/relay/relay.h"
#include "shared/remote/testing/slow_gateway.h"
#include "shared/remote/testing/standin_fixture.h"
#include "tests/stderr_tap.h"
#include "tests/temp_dir.h"
#include "peers/gateway/phone_side.h"
#include "base/kit/text.h"
#include "shared/remote/gateway.h"
#include "shared/remote/writer.h"
#include "base/runtime/time.h"

namespace remote {
namespace {
using namespace std::chrono_literals;
using runtime::testing::eventually;

// What the sessions have read from their sockets since the last reset: how many messages, their bytes, and the
// largest.
struct ReadWatch {
  void read(std::size_t n) {
    ++messages;
    bytes += n;
    for (std::size_t seen = largest; n > seen && !largest.compare_exchange_weak(seen, n);) {
    }
  }
  void reset() {
    messages = 0;
    bytes = 0;
    largest = 0;
  }
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> largest{0};
};

// A session's socket as the session sees it: every call goes to the real socket, the messages read are counted in
// a ReadWatch, and while `stalled` holds, a write waits before it starts (a phone that does not read, whatever the
// buffers on the way would still take).
class CountingSocket final : public WebSocket {
 public:
  CountingSocket(std::shared_ptr<WebSocket> inner, std::shared_ptr<ReadWatch> watch,
                 runtime::WatchReceiver<bool> stalled)
      : inner_(std::move(inner)), watch_(std::move(watch)), stalled_(std::move(stalled)) {}
  boost::asio::awaitable<net::Frame> async_read() override {
    net::Frame f = co_await inner_->async_read();
    if (f.kind == net::FrameKind::text || f.kind == net::FrameKind::binary) watch_->read(f.data.size());
    co_return f;
  }
  boost::asio::awaitable<bool> async_write(std::string data, bool binary) override {
    co_await unstalled();
    co_return co_await inner_->async_write(std::move(data), binary);
  }
  boost::asio::awaitable<bool> async_write_bytes(std::span<const std::uint8_t> data, bool binary) override {
    co_await unstalled();
    co_return co_await inner_->async_write_bytes(data, binary);
  }
  boost::asio::awaitable<void> async_close() override { return inner_->async_close(); }
  void no_delay() override { inner_->no_delay(); }
  void send_buffer(int bytes) override { inner_->send_buffer(bytes); }
  void read_limit(std::uint64_t bytes) override { inner_->read_limit(bytes); }
  boost::asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  boost::asio::awaitable<void> unstalled() {
    runtime::WatchReceiver<bool> stalled = stalled_;
    while (stalled.get())
      if (!co_await stalled.changed()) break;
  }

  std::shared_ptr<WebSocket> inner_;
  std::shared_ptr<ReadWatch> watch_;
  const runtime::WatchReceiver<bool> stalled_;  // copied by each wait
};

// The real program's side (remote state, relay task, phone sessions) with the stand-in relay and gateway, and
// stand-in phones reaching it through the relay.
class SessionTest : public remote::testing::StandinTest {
 protected:
  SessionTest() : SessionTest(kWriterQueueBytes) {}
  // Sessions whose writer queues hold at most `writer_bytes` of JSON text, that hold at most `uploads` bytes of
  // pending uploads, run at most `requests` requests at once, and whose requests hold within `waiting` while they
  // wait on the gateway.
  explicit SessionTest(std::size_t writer_bytes, std::size_t uploads = kPendingUploads,
                       std::size_t requests = kRequests, WaitingLimits waiting = {})
      : fast_([](runtime::Timings& t) {
          t.remote.relay_first_retry = 2ms;
          t.remote.relay_max_retry = 20ms;
          t.remote.pin_wait = 60s;  // pairing tests type the code; a loaded machine must never miss it
          t.remote.live_first_retry = 5ms;
          t.remote.live_max_retry = 20ms;
          t.remote.writer_drain = 1s;
        }) {
    state_ = std::make_shared<RemoteState>(handshake::identity_from_seed(handshake::Seed{3}), "desk", relay_->url(),
                                           folder_.path(), access_, [this](const RemoteStatus& status) {
                                             std::lock_guard lock(mu_);
                                             events_.push_back(json::write(status.to_json()));
                                           });
    SessionHooks hooks;
    hooks.connect = [this, sockets = sockets_, reads = reads_, stalled = stalled_writes_.second](std::string url)
        -> runtime::Awaitable<kit::Result<std::shared_ptr<WebSocket>>> {
      auto opened = co_await net::async_connect(std::move(url), runtime::timings().remote.socket);
      if (!opened) co_return opened;
      std::shared_ptr<WebSocket> socket = std::make_shared<CountingSocket>(std::move(*opened), reads, stalled);
      if (small_buffers_) socket->send_buffer(kSmallBuffer);
      sockets->opened(socket);
      co_return socket;
    };
    hooks.uploads.session = uploads;
    hooks.limits.handshakes = kHandshakes;
    hooks.limits.requests = requests;
    hooks.limits.topics = kLiveTopics;
    hooks.limits.changes = kLiveChanges;
    hooks.limits.writer_bytes = writer_bytes;
    hooks.limits.waiting = waiting;
    hooks.paused = [paused = paused_] { ++*paused; };
    hooks.stopped_reading = [stopped = stopped_reading_] { ++*stopped; };
    hooks.ended = [ended = ended_] { ++*ended; };
    hooks.published = [this](const std::string& identity) {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu_);
        hook = published_;
      }
      if (hook) hook(identity);
    };
    hooks.admitting = [this](const std::string& identity) {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu_);
        hook = admitting_;
      }
      if (hook) hook(identity);
    };
    // A forwarder can still be ending after its session, its hooks and the fixture have gone: what it reports
    // into is a parameter of the coroutine (kept in its frame), never a capture or the fixture.
    hooks.starters.forwarder = [watch = watch_, access = access_](ForwardOrder o) {
      return forward_and_report(watch, access, std::move(o));
    };
    EXPECT_TRUE(state_->start_relay(RelayHooks{{}, phone_starter(state_, std::move(hooks))}));
    EXPECT_TRUE(eventually([&] { return state_->registered(); }));
  }
  ~SessionTest() override { EXPECT_TRUE(state_->shutdown(5s)); }

  struct ForwarderWatch;
  static runtime::Awaitable<void> forward_and_report(std::shared_ptr<ForwarderWatch> watch,
                                                std::shared_ptr<GatewayAccess> access, ForwardOrder o) {
    if (watch->watch_writer) {
      std::lock_guard lock(watch->mu);
      watch->writer = o.writer;
    }
    struct Running {
      std::atomic<int>& count;
      explicit Running(std::atomic<int>& c) : count(c) { ++count; }
      ~Running() { --count; }
    } running(watch->running);
    co_await forward_order(std::move(access), std::move(o));
    ++watch->ended;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool saw(const std::string& event) {
    return eventually([&] {
      auto e = events();
      return std::find(e.begin(), e.end(), event) != e.end();
    });
  }
  // Whether `tap` shows `line` within the usual wait.
  static bool logged(const tests::StderrTap& tap, const std::string& line) {
    return eventually([&] { return tap.shows(line); });
  }
  std::string url() const { return phone_standin::phone_url(relay_->url(), handshake::relay_id(state_->identity)); }
  // The phone's next message; an error when none comes within `limit` (a generous bound: a wait that would
  // otherwise last until the suite's time-out fails the test that waits instead).
  json::Value next(phone_standin::Phone& phone, runtime::Duration limit = 30s) {
    auto m = run(runtime::timeout(limit, phone.next()));
    if (!m) return json::Value{{"error", "nothing came"}};
    return *m ? **m : json::Value{{"error", m->error_text()}};
  }
  // Pairs `phone` with the code typed on the computer; the phone's last message.
  json::Value pair(phone_standin::Phone& phone, bool right_code = true) {
    auto code = state_->pair_start();
    EXPECT_TRUE(code);
    auto target = phone_standin::scan(code->code);
    EXPECT_TRUE(target);
    auto name = run(phone.connect(target->phone_url, target->token));
    EXPECT_TRUE(name && *name == "desk") << (name ? *name : name.error_text()) << " " << target->phone_url;
    if (!name) return {};
    json::Value pin = next(phone);
    EXPECT_EQ(pin["t"], "pin") << pin;
    std::string typed = pin["pin"].get<std::string>();
    if (!right_code) typed = typed == "00000" ? "00001" : "00000";
    (void)state_->pair_pin(typed);
    return next(phone);
  }

  // Stops the stand-in gateway (every connection to it drops) and starts a new one on the same port.
  void restart_gateway() {
    const std::uint16_t port = server_->port();
    server_.reset();
    standin::Config config;
    config.port = port;
    config.options.silent = true;
    config.options.token = "tok";
    server_ = std::make_unique<standin::Server>(config, false);
    ASSERT_EQ(server_->error(), "");
    server_->start_thread();
  }
  // Whether the gateway's live socket has seen a subscription to `topic`.
  bool subscribed(const std::string& topic) {
    return eventually([&] {
      for (auto& f : hub().live_frames())
        if (f.find("\"subscribe\"") != std::string::npos && f.find(topic) != std::string::npos) return true;
      return false;
    });
  }

  // With watch_writer set, the writer queue of the next request's session is watched (through a sender of
  // its own, which keeps the queue open until released).
  bool writer_full() { return writer_waiting() > 0; }
  // How many senders wait for room in the watched writer queue.
  std::size_t writer_waiting() {
    std::lock_guard lock(watch_->mu);
    return watch_->writer ? watch_->writer->waiting() : 0;
  }
  // The bytes of the messages in the watched writer queue.
  std::size_t writer_bytes() {
    std::lock_guard lock(watch_->mu);
    return watch_->writer ? watch_->writer->bytes() : 0;
  }
  void release_writer() {
    std::lock_guard lock(watch_->mu);
    watch_->writer.reset();
  }
  // Holds the sessions' writers at their next write until resume_writes(), for a phone that does not read: the
  // buffers on the way to it take megabytes before they hold up the writer (the phone's own receive buffer grows
  // as the answer arrives, unread), so without this the writer would go on making room, and its queue be full
  // only for an instant.
  void hold_writes() { stalled_writes_.first.send(true); }
  void resume_writes() { stalled_writes_.first.send(false); }
  // Sends a streamed request whose answer is `events` events of about `pad` bytes each, then held open; the phone
  // does not read it.
  void flood(phone_standin::Phone& phone, std::uint64_t id, int events, std::size_t pad = 500) {
    standin::StreamScript script;
    for (int i = 0; i < events; ++i)
      script.pieces.push_back("data: {\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'p') + "\"}\n\n");
    script.end = standin::StreamScript::End::hold;
    hub().script_stream(script);
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/attach"},
                                {"body", {{"chat", "x"}}}})));
  }

  // Floods the phone with request `id`'s streamed answer, which it does not read, until its session's writer
  // queue is full and the forwarder waits for room; whether that happened. With `keep_watching` the queue stays
  // watched until release_writer().
  // The writer is held first (see hold_writes).
  bool fill_writer_queue(phone_standin::Phone& phone, std::uint64_t id, bool keep_watching = false) {
    hold_writes();
    watch_->watch_writer = true;
    flood(phone, id, 1500);
    bool full = eventually([&] { return writer_full(); }, 30s);
    watch_->watch_writer = false;
    if (!keep_watching) release_writer();
    return full;
  }

  // Small socket buffers on the path from this computer through the relay to the phone, so that a phone that
  // stops reading fills the session's writer queue after a few hundred kilobytes.
  static constexpr int kSmallBuffer = 32768;
  void small_buffers() {
    small_buffers_ = true;
    relay_->set_socket_buffers(kSmallBuffer);
  }

  // What the sessions' pending uploads may hold together (the program's limit, lowered to keep data small).
  static constexpr std::size_t kPendingUploads = 16;
  // How many sessions may be in the handshake at once (the program's limit, lowered to keep phones few).
  static constexpr std::size_t kHandshakes = 4;
  // How many requests a session runs at once (likewise lowered).
  static constexpr std::size_t kRequests = 4;
  // How many topics a live switch holds, and changes it keeps for its bridge (likewise lowered).
  static constexpr std::size_t kLiveTopics = 3;
  static constexpr std::size_t kLiveChanges = 3;

  std::function<void(const std::string&)> admitting_;  // guarded by mu_; see SessionHooks::admitting
  std::function<void(const std::string&)> published_;  // guarded by mu_; see SessionHooks::published
  // The sockets the sessions opened to the relay, in the order they were opened: the descriptors this computer
  // holds for phones (kept beyond the fixture, as the forwarders' watch is).
  struct SocketWatch {
    void opened(const std::shared_ptr<WebSocket>& socket) {
      std::lock_guard lock(mu);
      sockets.push_back(socket);
      peak = std::max(peak, open_locked());
    }
    std::size_t open() {
      std::lock_guard lock(mu);
      return open_locked();
    }
    bool gone(std::size_t i) {
      std::lock_guard lock(mu);
      return i < sockets.size() && sockets[i].expired();
    }
    std::size_t count() {
      std::lock_guard lock(mu);
      return sockets.size();
    }
    std::size_t most_open() {
      std::lock_guard lock(mu);
      return peak;
    }
    std::size_t open_locked() const {
      return static_cast<std::size_t>(
          std::count_if(sockets.begin(), sockets.end(), [](const auto& s) { return !s.expired(); }));
    }
    std::mutex mu;
    std::vector<std::weak_ptr<WebSocket>> sockets;  // guarded by mu
    std::size_t peak = 0;                           // guarded by mu: the most open at once
  };
  std::shared_ptr<SocketWatch> sockets_ = std::make_shared<SocketWatch>();
  // How many sessions' readers have stopped taking their phones' frames (kept beyond the fixture, as the
  // forwarders' watch is).
  std::shared_ptr<std::atomic<int>> stopped_reading_ = std::make_shared<std::atomic<int>>(0);
  // How many times a session held off taking its phone's frames (kept beyond the fixture likewise).
  std::shared_ptr<std::atomic<int>> paused_ = std::make_shared<std::atomic<int>>(0);
  // How many session tasks have ended, after their log lines (kept beyond the fixture likewise).
  std::shared_ptr<std::atomic<std::size_t>> ended_ = std::make_shared<std::atomic<std::size_t>>(0);
  // What the sessions read from their sockets (kept beyond the fixture likewise).
  std::shared_ptr<ReadWatch> reads_ = std::make_shared<ReadWatch>();
  // While it holds true, the sessions' sockets start no write (see CountingSocket).
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stalled_writes_ = runtime::watch(false);
  std::atomic<bool> small_buffers_{false};
  // What the forwarders report: how many ran to their end, and (with watch_writer set) the writer queue of
  // the next request's session.
  struct ForwarderWatch {
    std::mutex mu;
    std::atomic<int> ended{0};
    std::atomic<int> running{0};  // started and not yet gone, cancelled ones included
    std::atomic<bool> watch_writer{false};
    std::optional<WriterSender> writer;  // guarded by mu
  };
  std::shared_ptr<ForwarderWatch> watch_ = std::make_shared<ForwarderWatch>();
  runtime::ScopedTimings fast_;
  std::optional<relay_standin::Relay> relay_{std::in_place};
  tests::TempDir folder_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::shared_ptr<RemoteState> state_;
};

// Sends `mib` MiB to the computer in messages of 8 MiB (padding in `live` messages); then sets `all_sent`.
runtime::Awaitable<void> send_megabytes(phone_standin::Phone& phone, int mib, std::atomic<bool>& all_sent) {
  for (int sent = 0; sent < mib; sent += 8) {
    json::Value message = {{"t", "live"}, {"on", false}, {"pad", std::string(8 << 20, 'p')}};
    if (!co_await phone.send(std::move(message))) co_return;
  }
  all_sent = true;
}

phone_standin::Phone make_phone(std::uint8_t seed) { return phone_standin::Phone(handshake::identity_from_seed(handshake::Seed{seed})); }

TEST_F(SessionTest, ANewPhonePairsReconnectsIsServedAndEndsWhenRemoved) {
  auto phone = make_phone(9);
  EXPECT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  EXPECT_TRUE(saw(R"({"kind":"paired","phone":"Test phone"})"));
  EXPECT_TRUE(state_->phones().is_paired(std::string(reinterpret_cast<const char*>(phone.identity().public_key().data()), 32)));
  // Served at once after pairing: a route outside the table is refused with its text.
  ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 1}, {"method", "DELETE"}, {"path", "/v1/meta"}})));
  EXPECT_EQ(next(phone), (json::Value{{"t", "failed"}, {"id", 1},
                                      {"reason", "DELETE /v1/meta is not something this computer does for a phone"}}));
  run(phone.close());

  // Later, without a token: admitted, and a request on an allowed route gets the gateway's answer.
  auto again = make_phone(9);
  ASSERT_TRUE(run(again.connect(url())));
  EXPECT_EQ(next(again), (json::Value{{"t", "ready"}}));
  ASSERT_TRUE(run(again.send({{"t", "request"}, {"id", 2}, {"method", "GET"}, {"path", "/v1/meta"}})));
  json::Value reply = next(again);
  EXPECT_EQ(reply["t"], "reply") << reply;
  EXPECT_EQ(reply["id"], 2);
  EXPECT_EQ(reply["status"], 200);
  EXPECT_TRUE(eventually([&] { return state_->list_phones().size() == 1 && state_->list_phones()[0].connected; }));

  tests::StderrTap tap;
  ASSERT_TRUE(state_->phone_remove(again.identity_text()));
  EXPECT_EQ(next(again), (json::Value{{"error", "closed"}}));
  EXPECT_TRUE(eventually([&] { return state_->list_phones().empty(); }));
  EXPECT_TRUE(logged(tap, "remote: a phone's connection ended: this phone was removed on the computer"));
}

// An admitted phone uploads a file, follows a streamed answer and receives live events.
TEST_F(SessionTest, APairedPhoneUploadsFollowsAStreamAndReceivesLiveEvents) {
  auto phone = make_phone(19);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));

  ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 3}, {"method", "POST"}, {"path", "/v1/chat/uploads"},
                              {"body", {{"name", "a.txt"}, {"type", "text/plain"}}}})));
  ASSERT_TRUE(run(phone.send({{"t", "chunk"}, {"id", 3}, {"data", "aGVsbG8g"}})));
  ASSERT_TRUE(run(phone.send({{"t", "chunk"}, {"id", 3}, {"data", "cGhvbmU="}})));
  ASSERT_TRUE(run(phone.send({{"t", "end"}, {"id", 3}})));
  json::Value uploaded = next(phone);
  EXPECT_EQ(uploaded["t"], "reply") << uploaded;
  EXPECT_EQ(uploaded["id"], 3);
  auto requests = hub().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1/chat/uploads");
  EXPECT_NE(requests.back().body.find("hello phone"), std::string::npos);
  EXPECT_NE(requests.back().body.find("a.txt"), std::string::npos);

  standin::StreamScript script;
  script.pieces = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n"};
  hub().script_stream(script);
  ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 4}, {"method", "POST"}, {"path", "/v1/chat/attach"},
                              {"body", {{"chat", "x"}}}})));
  EXPECT_EQ(next(phone)["t"], "opened");
  EXPECT_EQ(next(phone), (json::Value{{"t", "event"}, {"id", 4}, {"data", {{"n", 1}}}}));
  EXPECT_EQ(next(phone), (json::Value{{"t", "event"}, {"id", 4}, {"data", {{"n", 2}}}}));
  EXPECT_EQ(next(phone)["t"], "done");

  ASSERT_TRUE(run(phone.send({{"t", "live"}, {"on", true}})));
  ASSERT_TRUE(run(phone.send({{"t", "topic"}, {"topic", "chats"}, {"on", true}})));
  ASSERT_TRUE(eventually([&] {
    for (auto& f : hub().live_frames())
      if (f.find("subscribe") != std::string::npos && f.find("chats") != std::string::npos) return true;
    return false;
  }));
  hub().push(R"({"type":"event","topic":"chats","n":7})");
  EXPECT_EQ(next(phone), (json::Value{{"t", "push"}, {"message", {{"type", "event"}, {"topic", "chats"}, {"n", 7}}}}));
  ASSERT_TRUE(run(phone.send({{"t", "live"}, {"on", false}})));
  EXPECT_TRUE(eventually([&] { return hub().live_sockets_open() == 0; }));
}

// A live switch holds what the session's limits allow. While the bridge has no token it takes no changes: the
// change queue fills and a further topic message is ignored. Once the bridge has passed the changes on, a new
// topic past the limit is ignored, a known one is still turned off, and the room it made is taken again.
TEST_F(SessionTest, ALiveSwitchHoldsNoMoreTopicsOrWaitingChangesThanTheSessionsLimits) {
  auto phone = make_phone(27);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  auto topic = [&](const char* name, bool on) {
    return run(phone.send({{"t", "topic"}, {"topic", name}, {"on", on}}));
  };
  // The session takes the phone's messages in order: once a request sent after a topic message is answered, the
  // topic message has been handled (a route outside the table is refused at once).
  std::uint64_t marks = 100;
  auto handled = [&] {
    std::uint64_t id = ++marks;
    if (!run(phone.send({{"t", "request"}, {"id", id}, {"method", "DELETE"}, {"path", "/v1/meta"}}))) return false;
    json::Value answer = next(phone);
    return answer["t"] == "failed" && answer["id"] == id;
  };
  auto frame = [](const char* type, const char* name) {
    return json::write(json::Value{{"topic", name}, {"type", type}});
  };
  access_->clear_token();
  ASSERT_TRUE(run(phone.send({{"t", "live"}, {"on", true}})));
  static_assert(kLiveChanges == 3);
  ASSERT_TRUE(topic("a", true));
  ASSERT_TRUE(topic("b", true));
  ASSERT_TRUE(topic("c", true));
  ASSERT_TRUE(topic("d", true));  // past the changes waiting: ignored
  ASSERT_TRUE(handled());

  access_->set_credential(base(), "tok", json::Value::object());
  const std::vector<std::string> connected = {
      R"({"source":"chat","token":"tok","type":"authenticate"})",
      frame("subscribe", "a"), frame("subscribe", "b"), frame("subscribe", "c"),  // the set
      frame("subscribe", "a"), frame("subscribe", "b"), frame("subscribe", "c"),  // the changes queued meanwhile
  };
  ASSERT_TRUE(eventually([&] { return hub().live_frames().size() >= connected.size(); }));
  EXPECT_EQ(hub().live_frames(), connected);
  static_assert(kLiveTopics == 3);
  ASSERT_TRUE(topic("d", true));  // past the topics: ignored
  ASSERT_TRUE(handled());
  ASSERT_TRUE(topic("a", false));
  ASSERT_TRUE(topic("d", true));
  std::vector<std::string> later = connected;
  later.push_back(frame("unsubscribe", "a"));
  later.push_back(frame("subscribe", "d"));
  ASSERT_TRUE(eventually([&] { return hub().live_frames().size() >= later.size(); }));
  EXPECT_EQ(hub().live_frames(), later);
  EXPECT_EQ(hub().live_sockets_accepted(), 1);
}

// A phone removed on the computer while its returning session is being admitted (after it was found paired,
// before `ready`) is not served: its session ends as removed and it never hears `ready`.
TEST_F(SessionTest, APhoneRemovedWhileBeingAdmittedIsNotServed) {
  auto phone = make_phone(24);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  run(phone.close());
  ASSERT_TRUE(eventually([&] { return !state_->list_phones()[0].connected; }));
  {
    std::lock_guard lock(mu_);
    admitting_ = [this, text = phone.identity_text()](const std::string&) { EXPECT_TRUE(state_->phone_remove(text)); };
  }
  tests::StderrTap tap;
  auto again = make_phone(24);
  ASSERT_TRUE(run(again.connect(url())));
  EXPECT_EQ(next(again), (json::Value{{"error", "closed"}}));
  EXPECT_TRUE(logged(tap, "remote: a phone's connection ended: this phone was removed on the computer"));
  EXPECT_TRUE(state_->list_phones().empty());
}

TEST_F(SessionTest, AnUnknownPhoneIsRefused) {
  auto phone = make_phone(10);
  ASSERT_TRUE(run(phone.connect(url())));
  EXPECT_EQ(next(phone), (json::Value{{"t", "refused"}, {"reason", std::string(kNotPairedReason)}}));
}

TEST_F(SessionTest, AWrongCodeIsRefusedAndThePageTold) {
  auto phone = make_phone(11);
  EXPECT_EQ(pair(phone, false), (json::Value{{"t", "refused"}, {"reason", std::string(kPinMismatch)}}));
  EXPECT_TRUE(saw(json::write(json::Value{{"kind", "failed"}, {"reason", std::string(kPinMismatch)}})));
  EXPECT_TRUE(state_->list_phones().empty());
}

TEST_F(SessionTest, NobodyTypingTheCodeRefusesThePhoneInTime) {
  runtime::ScopedTimings short_wait([](runtime::Timings& t) { t.remote.pin_wait = 300ms; });
  auto phone = make_phone(12);
  auto code = state_->pair_start();
  ASSERT_TRUE(code);
  auto target = phone_standin::scan(code->code);
  ASSERT_TRUE(run(phone.connect(target->phone_url, target->token)));
  EXPECT_EQ(next(phone)["t"], "pin");
  EXPECT_EQ(next(phone), (json::Value{{"t", "refused"}, {"reason", std::string(kPinTimeout)}}));
  EXPECT_TRUE(saw(json::write(json::Value{{"kind", "failed"}, {"reason", std::string(kPinTimeout)}})));
}

TEST_F(SessionTest, AUsedCodeIsRefused) {
  auto first = make_phone(13);
  EXPECT_EQ(pair(first, false)["t"], "refused");
  // The same code again: already used.
  auto code = state_->pair_start();
  auto target = phone_standin::scan(code->code);
  auto second = make_phone(14);
  auto third = make_phone(15);
  ASSERT_TRUE(run(second.connect(target->phone_url, target->token)));
  EXPECT_EQ(next(second)["t"], "pin");
  ASSERT_TRUE(run(third.connect(target->phone_url, target->token)));
  EXPECT_EQ(next(third), (json::Value{{"t", "refused"}, {"reason", std::string(kOfferUsed)}}));
}

TEST_F(SessionTest, AnExpiredCodeIsRefused) {
  std::optional<PairingCodeAnswer> code;
  {
    runtime::ScopedTimings expired([](runtime::Timings& t) { t.remote.pairing_offer = runtime::Duration(0); });
    code = state_->pair_start().value();
  }
  auto target = phone_standin::scan(code->code);
  auto phone = make_phone(18);
  ASSERT_TRUE(run(phone.connect(target->phone_url, target->token)));
  EXPECT_EQ(next(phone), (json::Value{{"t", "refused"}, {"reason", std::string(kOfferExpired)}}));
}

TEST_F(SessionTest, GarbageAfterTheHandshakeEndsTheSession) {
  auto phone = make_phone(16);
  EXPECT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  tests::StderrTap tap;
  ASSERT_TRUE(run(phone.send_raw("not sealed at all")));
  EXPECT_EQ(next(phone), (json::Value{{"error", "closed"}}));
  EXPECT_TRUE(eventually([&] { return !state_->list_phones()[0].connected; }));
  EXPECT_TRUE(logged(tap, "remote: a phone's connection ended: a message that could not be opened: ")) << tap.text();
}

TEST_F(SessionTest, TheRelayDroppingMidSessionEndsTheSession) {
  auto phone = make_phone(20);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  ASSERT_TRUE(eventually([&] { return state_->list_phones()[0].connected; }));
  relay_.reset();
  EXPECT_TRUE(next(phone).contains("error"));
  EXPECT_TRUE(eventually([&] { return !state_->list_phones()[0].connected; }));
}

// The gateway going away mid-session ends what was running on it with "failed", and the session carries on: once
// the gateway is back, requests are answered again and the live bridge reconnects with the phone's topics.
TEST_F(SessionTest, TheGatewayRestartingMidSessionFailsTheRunningStreamAndTheSessionRecovers) {
  auto phone = make_phone(21);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  ASSERT_TRUE(run(phone.send({{"t", "live"}, {"on", true}})));
  ASSERT_TRUE(run(phone.send({{"t", "topic"}, {"topic", "chats"}, {"on", true}})));
  ASSERT_TRUE(subscribed("chats"));

  standin::StreamScript script;
  script.pieces = {"data: {\"n\":1}\n\n"};
  script.end = standin::StreamScript::End::hold;
  hub().script_stream(script);
  ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 5}, {"method", "POST"}, {"path", "/v1/chat/attach"},
                              {"body", {{"chat", "x"}}}})));
  EXPECT_EQ(next(phone)["t"], "opened");
  EXPECT_EQ(next(phone), (json::Value{{"t", "event"}, {"id", 5}, {"data", {{"n", 1}}}}));

  restart_gateway();
  json::Value broke = next(phone);
  EXPECT_EQ(broke["t"], "failed") << broke;
  EXPECT_EQ(broke["id"], 5);
  EXPECT_EQ(broke["reason"].get<std::string>().rfind("the answer broke off: ", 0), 0u) << broke;

  ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 6}, {"method", "GET"}, {"path", "/v1/meta"}})));
  json::Value reply = next(phone);
  EXPECT_EQ(reply["t"], "reply") << reply;
  EXPECT_EQ(reply["id"], 6);
  EXPECT_EQ(reply["status"], 200);

  ASSERT_TRUE(subscribed("chats"));  // the bridge found the new gateway and subscribed again
  hub().push(R"({"type":"event","topic":"chats","n":8})");
  EXPECT_EQ(next(phone), (json::Value{{"t", "push"}, {"message", {{"type", "event"}, {"topic", "chats"}, {"n", 8}}}}));
  EXPECT_TRUE(state_->list_phones()[0].connected);
}

// A phone that stops reading: the relay's small buffers fill, then the session's writer queue, and the
// forwarder waits for room. The session still reads the phone: a `drop` stops the request at the gateway, and
// when the phone reads again it gets every queued event in order, then the answer to its next request.
TEST_F(SessionTest, APhoneThatStopsReadingFillsTheWriterQueueAndLosesNothing) {
  small_buffers();
  auto phone = make_phone(22);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  ASSERT_TRUE(fill_writer_queue(phone, 5));
  ASSERT_TRUE(run(phone.send({{"t", "drop"}, {"id", 5}})));
  EXPECT_TRUE(eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
  ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 6}, {"method", "GET"}, {"path", "/v1/meta"}})));
  resume_writes();

  EXPECT_EQ(next(phone)["t"], "opened");
  int events = 0;
  json::Value m;
  for (m = next(phone); m["t"] == "event"; m = next(phone)) {
    ASSERT_EQ(m["data"]["n"], events) << "events arrive in order and none is lost";
    ++events;
  }
  EXPECT_GE(events, static_cast<int>(kWriterQueueCapacity));
  EXPECT_EQ(m["t"], "reply") << m;
  EXPECT_EQ(m["id"], 6);
  EXPECT_TRUE(state_->list_phones()[0].connected);
}

// Sessions whose writer queues hold 1 MiB, that collect 2 MiB of unfinished uploads, run the program's 32 requests at
// once, and whose requests hold 3 MiB of payloads and 3 MiB of answers while they wait on the gateway: the cases of requests the gateway holds long, at an eighth of their size.
class SlowRequestTest : public SessionTest {
 protected:
  static constexpr std::size_t kQueue = std::size_t{1} << 20;
  SlowRequestTest()
      : SessionTest(kQueue, 2 * kQueue, kMaxRunningRequests, WaitingLimits{kQueue * 5 / 2, 2 * kQueue}) {}

  // Sends a voice note of `bytes` as request `id`, in chunks.
  void send_note(phone_standin::Phone& phone, std::uint64_t id, std::size_t bytes) {
    const std::string voice(bytes, 'v');
    constexpr std::size_t kChunk = 256 << 10;
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/transcribe"},
                                {"body", {{"name", "note.m4a"}, {"type", "audio/mp4"}}}})));
    for (std::size_t at = 0; at < voice.size(); at += kChunk) {
      json::Value chunk = {{"t", "chunk"}, {"id", id},
                           {"data", kit::base64_encode(std::string_view(voice).substr(at, kChunk))}};
      ASSERT_TRUE(run(phone.send(std::move(chunk))));
    }
    ASSERT_TRUE(run(phone.send({{"t", "end"}, {"id", id}})));
  }
  // The next `count` messages of `phone`, by kind and id ("reply 3").
  std::map<std::string, json::Value> next_by_id(phone_standin::Phone& phone, int count) {
    std::map<std::string, json::Value> came;
    for (int i = 0; i < count; ++i) {
      json::Value m = next(phone);
      EXPECT_TRUE(m.contains("id")) << m;
      if (!m.contains("id")) break;
      came[m["t"].get<std::string>() + " " + json::write(m["id"])] = m;
    }
    return came;
  }
};

// While the gateway holds voice notes before their status (their transcription takes long), or writes an answer
// larger than the writer queue slowly, everything else keeps flowing: the events of a running stream, an answer of
// half the writer queue with its length announced, a small answer sent chunked without one, a small request, a
// cancel, and the phone's drop of the stream. Each voice note and the large answer then get their replies.
TEST_F(SlowRequestTest, WhatTheGatewayHoldsKeepsNoOtherAnswerOrEventWaiting) {
  struct Mix {
    const char* name;
    std::vector<std::size_t> notes;  // voice notes the gateway holds, in the order sent
    std::size_t large = 0;           // an answer the gateway writes half of, then holds
    bool chunked = false;
  } mixes[] = {
      {"one note", {kQueue * 3 / 4}},
      {"two notes", {kQueue * 3 / 4, kQueue * 3 / 4}},
      {"a note, then one larger than the writer queue", {kQueue * 3 / 4, kQueue * 5 / 4}},
      {"three notes", {kQueue * 3 / 4, kQueue * 3 / 4, kQueue * 3 / 4}},
      {"an answer larger than the writer queue, its length announced", {}, kQueue * 5 / 4, false},
      {"a chunked answer whose first half is larger than the writer queue", {}, kQueue * 5 / 2, true},
  };
  std::uint8_t seed = 41;
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    remote::testing::SlowGateway gateway(kQueue / 2);
    access_->set_credential(gateway.base(), "tok", json::Value::object());
    auto phone = make_phone(seed++);
    ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 1}, {"method", "POST"}, {"path", "/v1/chat/attach"},
                                {"body", {{"chat", "x"}}}})));
    EXPECT_EQ(next(phone)["t"], "opened");
    gateway.event();
    EXPECT_EQ(next(phone), (json::Value{{"t", "event"}, {"id", 1}, {"data", {{"n", 1}}}}));

    for (std::size_t i = 0; i < mix.notes.size(); ++i) send_note(phone, 10 + i, mix.notes[i]);
    // Sending the notes through the relay takes its time on a loaded machine: the wait is for the gateway to hold
    // them, however long that takes.
    ASSERT_TRUE(eventually([&] { return gateway.transcriptions_held() == int(mix.notes.size()); }, 120s))
        << next(phone, 2s);
    if (mix.large > 0) {
      gateway.large_answer(mix.large, mix.chunked, 2);
      ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 5}, {"method", "POST"}, {"path", "/v1/chat/history"},
                                  {"body", json::Value::object()}})));
      ASSERT_TRUE(eventually([&] { return gateway.large_answers_started() == 1; }));
      gateway.large_piece();
      ASSERT_TRUE(eventually([&] { return gateway.large_pieces_written() == 1; }));
    }

    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 3}, {"method", "GET"}, {"path", "/v1/meta"}})));
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 4}, {"method", "GET"}, {"path", "/v1/chat/chats"}})));
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 6}, {"method", "GET"}, {"path", "/v1/setup"}})));
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 7}, {"method", "POST"}, {"path", "/v1/chat/cancel"},
                                {"body", json::Value::object()}})));
    gateway.event();
    auto came = next_by_id(phone, 5);
    EXPECT_EQ(came["event 1"], (json::Value{{"t", "event"}, {"id", 1}, {"data", {{"n", 2}}}}));
    EXPECT_EQ(came["reply 3"]["status"], 200);
    EXPECT_TRUE(came["reply 3"]["body"] == std::string(kQueue / 2, 'm'));  // not printed: half a megabyte
    EXPECT_EQ(came["reply 4"], (json::Value{{"t", "reply"}, {"id", 4}, {"status", 200},
                                            {"body", {{"chats", {"c1", "c2"}}}}}));
    EXPECT_EQ(came["reply 6"], (json::Value{{"t", "reply"}, {"id", 6}, {"status", 200},
                                            {"body", {{"setup", true}}}}));
    EXPECT_EQ(came["reply 7"], (json::Value{{"t", "reply"}, {"id", 7}, {"status", 200},
                                            {"body", json::Value::object()}}));
    EXPECT_EQ(gateway.cancels(), 1);
    ASSERT_TRUE(run(phone.send({{"t", "drop"}, {"id", 1}})));
    EXPECT_TRUE(eventually([&] { return gateway.streams_closed() == 1; }));
    EXPECT_EQ(gateway.transcriptions_held(), int(mix.notes.size()));
    EXPECT_EQ(gateway.large_pieces_written(), mix.large > 0 ? 1 : 0);

    gateway.release();
    if (mix.large > 0) gateway.large_piece();
    came = next_by_id(phone, int(mix.notes.size()) + (mix.large > 0 ? 1 : 0));
    for (std::size_t i = 0; i < mix.notes.size(); ++i) {
      json::Value& reply = came["reply " + std::to_string(10 + i)];
      EXPECT_EQ(reply["status"], 200) << i << " " << reply;
    }
    if (mix.large > 0) {
      EXPECT_EQ(came["reply 5"]["status"], 200);
      EXPECT_TRUE(came["reply 5"]["body"] == std::string(mix.large - 2, 'h'));
    }
    run(phone.close());
  }
}

// Removing a phone that stopped reading ends its session even though the writer cannot deliver what is queued.
TEST_F(SessionTest, RemovingAPhoneThatStoppedReadingEndsItsSession) {
  small_buffers();
  auto phone = make_phone(23);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  ASSERT_TRUE(fill_writer_queue(phone, 5));
  tests::StderrTap tap;
  ASSERT_TRUE(state_->phone_remove(phone.identity_text()));
  EXPECT_TRUE(eventually([&] { return state_->list_phones().empty(); }));
  EXPECT_TRUE(eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
  EXPECT_TRUE(logged(tap, "remote: a phone's connection ended: this phone was removed on the computer"));
}

// The newer session is held once it is published until the older one has ended: the phone stays connected all
// along, and the page hears no "phones" event.
TEST_F(SessionTest, ANewerSessionOfThePhoneTakesOver) {
  auto phone = make_phone(17);
  EXPECT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  ASSERT_TRUE(saw(R"({"kind":"phones"})"));
  const std::size_t older = sockets_->count() - 1;
  std::atomic<bool> older_ended{false};
  {
    std::lock_guard lock(mu_);
    published_ = [&](const std::string&) {
      older_ended = eventually([&] { return sockets_->gone(older); }, 30s);
    };
  }
  const auto phones_events = [&] {
    auto e = events();
    return std::count(e.begin(), e.end(), R"({"kind":"phones"})");
  };
  const auto before = phones_events();
  auto again = make_phone(17);
  ASSERT_TRUE(run(again.connect(url())));
  EXPECT_EQ(next(again), (json::Value{{"t", "ready"}}));
  EXPECT_EQ(next(phone), (json::Value{{"error", "closed"}}));
  EXPECT_TRUE(eventually([&] { return older_ended.load(); }));
  EXPECT_TRUE(state_->list_phones()[0].connected);
  EXPECT_EQ(phones_events(), before);
  std::lock_guard lock(mu_);
  published_ = nullptr;
}

// The relay task's starter may be gone (the program shutting down) before a session it started has begun: the
// session holds its own copies of what the starter was given.
TEST(PhoneStarterTest, ASessionOutlivesTheStarterThatStartedIt) {
  runtime::Runtime runtime(2);
  tests::TempDir folder;
  auto state = std::make_shared<RemoteState>(
      handshake::identity_from_seed(handshake::Seed{5}), "desk", "ws://127.0.0.1:9", folder.path(),
      std::make_shared<GatewayAccess>([] {}, [] { return json::Value::object(); }), nullptr,
      runtime.executor());
  auto tried = std::make_shared<std::string>();
  SessionHooks hooks;
  hooks.connect = [tried](std::string url) -> runtime::Awaitable<kit::Result<std::shared_ptr<WebSocket>>> {
    *tried = url;
    co_return kit::error("no relay here");
  };
  std::optional<PhoneStarter> starter = phone_starter(state, std::move(hooks));
  runtime::Awaitable<void> session = (*starter)("ws://127.0.0.1:9/v1/desktop/accept?ticket=t");
  starter.reset();
  runtime::block_on(runtime.executor(), std::move(session));
  EXPECT_EQ(*tried, "ws://127.0.0.1:9/v1/desktop/accept?ticket=t");
}

// Until message 3 every place is still in the handshake, so a ticket that finds them all taken always gets one:
// the silent one taken longest ago among those that have had their chance to speak (two tickets, half the four
// places, came after it) goes first, then the one that has waited longest for message 3 (the first to speak,
// whatever the order of taking), never a silent newcomer.
TEST(HandshakeSlotsTest, ATicketTakesThePlaceOfTheOneWaitingLongestSilentOnesFirst) {
  struct Case {
    const char* name;
    std::vector<std::size_t> spoke;  // of the four places taken in turn, those that spoke, in the order they did
    std::size_t let_go;
  } cases[] = {
      {"all silent", {}, 0},
      {"the silent one among those that spoke", {0, 2, 3}, 1},
      {"the older of two silent ones", {0, 3}, 1},
      {"a silent one two tickets after which came, before those that spoke", {3, 2, 0}, 1},
      {"all spoke, in the order taken", {0, 1, 2, 3}, 0},
      {"all spoke, the last taken first", {3, 0, 1, 2}, 3},
      {"the first to speak before a silent newcomer one ticket after which came", {1, 0, 3}, 1},
      {"the first to speak before a silent newcomer no ticket after which came", {2, 1, 0}, 2},
      {"the first to speak before two silent newcomers", {1, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeSlots slots(4);
    std::vector<HandshakeSlots::Slot> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(slots.take());
    for (std::size_t i : c.spoke) taken[i].spoke();
    HandshakeSlots::Slot newest = slots.take();
    EXPECT_TRUE(newest.held());
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].held(), i != c.let_go) << i;
  }
}

// A place given back is free: the next ticket takes it and nobody loses theirs. A limit of none counts as one.
TEST(HandshakeSlotsTest, AFreePlaceIsTakenBeforeAnyoneElses) {
  HandshakeSlots slots(2);
  HandshakeSlots::Slot a = slots.take();
  HandshakeSlots::Slot b = slots.take();
  b.release();
  EXPECT_FALSE(b.held());
  HandshakeSlots::Slot c = slots.take();
  EXPECT_TRUE(a.held());
  EXPECT_TRUE(c.held());

  HandshakeSlots one(0);
  HandshakeSlots::Slot first = one.take();
  EXPECT_TRUE(first.held());
  HandshakeSlots::Slot second = one.take();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(second.held());
}

// Refused phones, a returning phone, a phone whose newer session takes over and a removed phone: once their
// sessions have ended, the remote state's phone tables are as they were before.
TEST_F(SessionTest, EndedSessionsLeaveThePhoneTablesAsTheyWere) {
  const RemoteState::TableSizes before = state_->table_sizes();
  auto phone = make_phone(25);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  run(phone.close());
  for (std::uint8_t seed = 30; seed < 40; ++seed) {
    auto stranger = make_phone(seed);
    ASSERT_TRUE(run(stranger.connect(url())));
    EXPECT_EQ(next(stranger)["t"], "refused");
    auto again = make_phone(25);
    ASSERT_TRUE(run(again.connect(url())));
    EXPECT_EQ(next(again), (json::Value{{"t", "ready"}}));
    run(again.close());
  }
  auto older = make_phone(25);
  ASSERT_TRUE(run(older.connect(url())));
  EXPECT_EQ(next(older), (json::Value{{"t", "ready"}}));
  auto newer = make_phone(25);
  ASSERT_TRUE(run(newer.connect(url())));
  EXPECT_EQ(next(newer), (json::Value{{"t", "ready"}}));
  EXPECT_EQ(next(older), (json::Value{{"error", "closed"}}));
  ASSERT_TRUE(state_->phone_remove(newer.identity_text()));
  EXPECT_EQ(next(newer), (json::Value{{"error", "closed"}}));

  RemoteState::TableSizes after;
  EXPECT_TRUE(eventually([&] { return (after = state_->table_sizes()) == before; }))
      << "removal " << after.removal << ", newest " << after.newest << ", connected " << after.connected;
}

// A phone that reuses the id of a request still running: the earlier request is stopped, since the phone could no
// longer drop it, and its gateway connection closed; the newer request goes on to its "done".
TEST_F(SessionTest, AReusedRequestIdDoesNotCutOffTheNewerRequest) {
  auto phone = make_phone(28);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  auto attach = [&] {
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 7}, {"method", "POST"}, {"path", "/v1/chat/attach"},
                                {"body", {{"chat", "x"}}}})));
  };
  standin::StreamScript earlier;
  earlier.pieces = {"data: {\"n\":1}\n\n"};
  earlier.end = standin::StreamScript::End::hold;
  hub().script_stream(earlier);
  attach();
  EXPECT_EQ(next(phone), (json::Value{{"t", "opened"}, {"id", 7}, {"status", 200}}));
  EXPECT_EQ(next(phone), (json::Value{{"t", "event"}, {"id", 7}, {"data", {{"n", 1}}}}));

  standin::StreamScript newer;
  newer.pieces = {"data: {\"n\":2}\n\n"};
  newer.end = standin::StreamScript::End::release;
  hub().script_stream(newer);
  attach();
  EXPECT_EQ(next(phone), (json::Value{{"t", "opened"}, {"id", 7}, {"status", 200}}));
  EXPECT_EQ(next(phone), (json::Value{{"t", "event"}, {"id", 7}, {"data", {{"n", 2}}}}));
  ASSERT_TRUE(eventually([&] { return watch_->running == 1 && hub().streams_closed_by_desktop() == 1; }));
  ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 8}, {"method", "GET"}, {"path", "/v1/meta"}})));
  EXPECT_EQ(next(phone)["id"], 8);

  hub().release_streams();
  EXPECT_EQ(next(phone), (json::Value{{"t", "done"}, {"id", 7}, {"status", 200}}));
}

// What one session's pending uploads hold together is capped: uploads may reach the cap exactly, a byte past it
// is refused (and its upload discarded), and an upload that ends gives its room back.
TEST_F(SessionTest, ASessionsPendingUploadsAreCappedTogether) {
  auto phone = make_phone(27);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  auto upload = [&](std::uint64_t id, std::string_view bytes) {
    ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/uploads"}})));
    ASSERT_TRUE(run(phone.send({{"t", "chunk"}, {"id", id}, {"data", kit::base64_encode(bytes)}})));
  };
  const std::string half(kPendingUploads / 2, 'h');
  upload(1, half);
  upload(2, half);
  upload(3, "x");
  EXPECT_EQ(next(phone), (json::Value{{"t", "failed"}, {"id", 3}, {"reason", std::string(kUploadsTooLarge)}}));

  ASSERT_TRUE(run(phone.send({{"t", "end"}, {"id", 1}})));
  ASSERT_TRUE(run(phone.send({{"t", "end"}, {"id", 2}})));
  std::set<std::uint64_t> replied;
  for (int i = 0; i < 2; ++i) {
    json::Value m = next(phone);
    EXPECT_EQ(m["t"], "reply") << m;
    replied.insert(m["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(replied, (std::set<std::uint64_t>{1, 2}));
  upload(4, std::string(kPendingUploads, 'w'));
  ASSERT_TRUE(run(phone.send({{"t", "end"}, {"id", 4}})));
  json::Value whole = next(phone);
  EXPECT_EQ(whole["t"], "reply") << whole;
  EXPECT_EQ(whole["id"], 4);
}

// A phone that goes silent during the handshake is let go once a step has waited for its limit in the timings:
// message 1 and message 3 have limits of their own, shorter than the step's. Each case shrinks only the limit of
// the message it stops before, so no other limit can be the one that lets it go.
TEST_F(SessionTest, APhoneSilentDuringTheHandshakeIsLetGoAfterTheStepLimit) {
  using Halt = phone_standin::Phone::Halt;
  struct Case {
    const char* name;
    Halt halt;
    runtime::Duration first;
    runtime::Duration answer;
  } cases[] = {{"no message 1", Halt::before_message_1, 200ms, 60s},
               {"no message 3", Halt::before_message_3, 60s, 200ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ScopedTimings limits([&](runtime::Timings& t) {
      t.remote.handshake_first = c.first;
      t.remote.handshake_answer = c.answer;
      t.remote.handshake_step = 60s;
    });
    tests::StderrTap tap;
    auto phone = make_phone(26);
    ASSERT_TRUE(run(phone.connect(url(), std::nullopt, c.halt)));
    EXPECT_EQ(next(phone), (json::Value{{"error", "closed"}}));
    EXPECT_TRUE(logged(tap, "remote: a phone's connection ended: " + std::string(kHandshakeTooSlow))) << tap.text();
  }
}

// A phone that stops reading and goes on sending, messages that are refused or requests: once the writer queue
// is full the session runs no more than its limit of requests and holds at most one refusal, and takes no more
// of the phone's frames until there is room. When the phone reads again, every message has its answer.
TEST_F(SessionTest, APhoneThatStopsReadingHoldsLittleWhateverItSends) {
  small_buffers();
  constexpr std::uint64_t kFirst = 100;
  constexpr std::uint64_t kMessages = 64;
  struct Case {
    const char* name;
    std::uint8_t seed;
    json::Value (*message)(std::uint64_t id);
    std::string_view refusal;  // the reason of every message refused
    bool some_served;          // whether some are served (answered "reply")
  } cases[] = {
      {"refused ends", 32, [](std::uint64_t id) { return json::Value{{"t", "end"}, {"id", id}}; }, kEndNobodyAsked,
       false},
      {"requests", 33,
       [](std::uint64_t id) {
         return json::Value{{"t", "request"}, {"id", id}, {"method", "GET"}, {"path", "/v1/meta"}};
       },
       kTooManyRequests, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = make_phone(c.seed);
    ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
    ASSERT_TRUE(fill_writer_queue(phone, 5, /*keep_watching=*/true));
    const int paused_before = *paused_;
    auto sending = runtime::spawn(ex(), [](phone_standin::Phone& p, const Case& c) -> runtime::Awaitable<void> {
      for (std::uint64_t id = kFirst; id < kFirst + kMessages; ++id)
        if (!co_await p.send(c.message(id))) co_return;
    }(phone, c));
    EXPECT_TRUE(eventually([&] { return *paused_ > paused_before; }, 30s));
    EXPECT_LE(watch_->running, static_cast<int>(kRequests));
    EXPECT_LE(writer_waiting(), kRequests + 1);  // the running forwarders and the one refusal held
    release_writer();
    resume_writes();

    std::map<std::uint64_t, json::Value> answers;
    while (answers.size() < kMessages) {
      json::Value m = next(phone);
      ASSERT_TRUE(m.contains("t")) << m;
      if (m["id"] == 5) continue;
      answers.emplace(m["id"].get<std::uint64_t>(), m);
    }
    EXPECT_EQ(answers.begin()->first, kFirst);
    EXPECT_EQ(answers.rbegin()->first, kFirst + kMessages - 1);
    std::size_t served = 0;
    for (auto& [id, m] : answers) {
      if (m["t"] == "reply" && m["status"] == 200) ++served;
      else EXPECT_EQ(m, (json::Value{{"t", "failed"}, {"id", id}, {"reason", std::string(c.refusal)}}));
    }
    EXPECT_EQ(served > 0, c.some_served);
    EXPECT_LT(served, kMessages);
    (void)run(sending.join());
    run(phone.close());
    // The next case counts its own forwarders: this session's are gone first (the held answer's is cancelled).
    EXPECT_TRUE(eventually([&] { return watch_->running == 0; }, 30s)) << watch_->running;
  }
}

// How many times `line` appears in `text`.
std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Strangers who know the relay id hold every handshake place, each kind in turn: connections that say nothing,
// ones that send the version byte and 32 bytes that are no key anyone holds (33 bytes, which read as message 1),
// and ones that send a real message 1; then they go silent, within every limit. Before message 3 nothing tells
// them from a phone, so none keeps its place: the paired phone takes the place of the one waiting longest, which
// is let go without a word, and gets in. The newcomers after it take the places of the others in turn, never the
// admitted phone's; the sockets this computer holds for phones come back to the places and the admitted phone,
// and each burst is logged once.
TEST_F(SessionTest, APairedPhoneGetsInWhileStrangersHoldEveryHandshakePlaceWhateverTheySaid) {
  runtime::ScopedTimings patient([](runtime::Timings& t) {  // only newcomers free a place
    t.remote.handshake_first = 120s;
    t.remote.handshake_answer = 120s;
    t.remote.handshake_step = 120s;
  });
  auto phone = make_phone(31);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  run(phone.close());
  ASSERT_TRUE(eventually([&] { return sockets_->open() == 0 && *ended_ == sockets_->count(); }));
  using Halt = phone_standin::Phone::Halt;
  const std::string not_a_key = std::string(1, '\x01') + "thirty-two bytes that are no key";
  ASSERT_EQ(not_a_key.size(), 33u);
  struct Case {
    const char* name;
    Halt halt;
    bool raw;           // sends `not_a_key` after halting before message 1
    std::size_t reads;  // the messages each stranger's session reads
  } cases[] = {{"silent", Halt::before_message_1, false, 0},
               {"33 bytes", Halt::before_message_1, true, 1},
               {"message 1", Halt::before_message_3, false, 1}};
  const std::string line = "remote: " + std::to_string(kHandshakes) + std::string(kMakingRoom);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::StderrTap tap;
    reads_->reset();
    const std::size_t ended_before = *ended_;
    const std::size_t first = sockets_->count();
    std::vector<std::unique_ptr<phone_standin::Phone>> strangers;
    // One more stranger, once its session has opened its socket and read what it sent.
    auto stranger = [&] {
      const std::size_t opened = sockets_->count();
      const std::size_t read = reads_->messages;
      strangers.push_back(std::make_unique<phone_standin::Phone>(handshake::identity_from_seed(handshake::Seed{44})));
      ASSERT_TRUE(run(strangers.back()->connect(url(), std::nullopt, c.halt)));
      if (c.raw) {
        ASSERT_TRUE(run(strangers.back()->send_raw(not_a_key)));
      }
      ASSERT_TRUE(eventually([&] { return sockets_->count() == opened + 1 && reads_->messages == read + c.reads; }));
    };
    for (std::size_t i = 0; i < kHandshakes; ++i) stranger();

    auto again = make_phone(31);
    ASSERT_TRUE(run(again.connect(url())));
    EXPECT_EQ(next(again), (json::Value{{"t", "ready"}}));
    EXPECT_TRUE(eventually([&] { return sockets_->gone(first); }));  // the stranger waiting longest
    // Its connection closes (after message 2, which it has not read, for the ones that sent message 1).
    json::Value heard = next(*strangers.front());
    if (c.reads > 0) heard = next(*strangers.front());
    EXPECT_EQ(heard, (json::Value{{"error", "closed"}}));
    for (std::size_t i = 1; i < kHandshakes; ++i) EXPECT_FALSE(sockets_->gone(first + i)) << i;

    for (std::size_t i = 0; i < kHandshakes; ++i) stranger();  // the flood goes on
    EXPECT_TRUE(eventually([&] { return *ended_ == ended_before + kHandshakes; })) << *ended_;
    EXPECT_EQ(sockets_->open(), kHandshakes + 1);  // the places, and the phone admitted
    ASSERT_TRUE(run(again.send({{"t", "request"}, {"id", 1}, {"method", "GET"}, {"path", "/v1/meta"}})));
    EXPECT_EQ(next(again)["t"], "reply");
    const std::string text = tap.text();
    EXPECT_EQ(occurrences(text, line), 1u) << text;
    EXPECT_EQ(occurrences(text, "remote: a phone's connection ended: "), 0u) << text;

    run(again.close());
    strangers.clear();  // their connections drop
    // Every session has ended, its log line written (each opened one socket).
    EXPECT_TRUE(eventually([&] { return sockets_->open() == 0 && *ended_ == sockets_->count(); }, 30s));
  }
}

// At a session's end its writer may wait for a phone that stopped reading; meanwhile nothing more of what the
// phone sends is read into the session (the frames would pile up): the session's reader stops at the phone's
// next frame, while the drain still goes on, and the phone's sending stalls.
TEST_F(SessionTest, WhileASessionDrainsItsWriterThePhonesFramesAreNotTaken) {
  // The drain outlasts the test: only the reader's own stop can satisfy the wait below. The writer stays held (see
  // hold_writes): a writer that sent all that is queued would close, and the close reads on to the phone's Close
  // frame, taking (and dropping) what the phone sends meanwhile.
  runtime::ScopedTimings drain([](runtime::Timings& t) { t.remote.writer_drain = 120s; });
  small_buffers();
  auto phone = make_phone(29);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  ASSERT_TRUE(fill_writer_queue(phone, 5));
  const int stopped_before = *stopped_reading_;
  ASSERT_TRUE(state_->phone_remove(phone.identity_text()));
  // 24 MiB: several times what the buffers between the phone and this computer hold.
  std::atomic<bool> all_sent{false};
  auto sending = runtime::spawn(ex(), send_megabytes(phone, 24, all_sent));
  EXPECT_TRUE(eventually([&] { return *stopped_reading_ > stopped_before; }, 30s));
  EXPECT_TRUE(state_->list_phones().empty());
  EXPECT_FALSE(all_sent);
  sending.cancel();
  (void)run(sending.join());
}

// While connections that say nothing hold every handshake place (a stranger who knows the relay id), each new
// connection takes the place of the one silent longest, which is let go without a word: a paired phone that
// speaks at once gets in during the flood, and the log has one line for the burst and none per connection.
TEST_F(SessionTest, APhoneThatSpeaksGetsInWhileSilentConnectionsHoldEveryHandshakePlace) {
  runtime::ScopedTimings patient([](runtime::Timings& t) { t.remote.handshake_first = 120s; });  // only newcomers
  auto phone = make_phone(41);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  run(phone.close());
  ASSERT_TRUE(eventually([&] { return sockets_->open() == 0 && *ended_ == 1; }));

  tests::StderrTap tap;
  std::vector<std::unique_ptr<phone_standin::Phone>> silent;
  // One more silent connection, once its session has opened its socket.
  auto stranger = [&] {
    const std::size_t opened = sockets_->count();
    silent.push_back(std::make_unique<phone_standin::Phone>(handshake::identity_from_seed(handshake::Seed{42})));
    ASSERT_TRUE(run(silent.back()->connect(url(), std::nullopt, phone_standin::Phone::Halt::before_message_1)));
    ASSERT_TRUE(eventually([&] { return sockets_->count() == opened + 1; }));
  };
  const std::size_t first = sockets_->count();
  for (std::size_t i = 0; i < kHandshakes; ++i) stranger();
  stranger();  // takes the place of the first, the one silent longest
  EXPECT_TRUE(eventually([&] { return sockets_->gone(first); }));
  EXPECT_FALSE(sockets_->gone(first + 1));

  auto again = make_phone(41);
  ASSERT_TRUE(run(again.connect(url())));
  EXPECT_EQ(next(again), (json::Value{{"t", "ready"}}));
  for (std::size_t i = 0; i < 2 * kHandshakes; ++i) stranger();  // the flood goes on
  // Every connection let go has ended, after the pairing session: the first, the one whose place the phone took,
  // and one for each later but the first, which took the place the admitted phone gave back.
  EXPECT_TRUE(eventually([&] { return *ended_ == 1 + 2 + (2 * kHandshakes - 1); })) << *ended_;
  EXPECT_EQ(sockets_->open(), kHandshakes + 1);  // the places, and the phone admitted
  const std::string text = tap.text();
  EXPECT_EQ(occurrences(text, "remote: " + std::to_string(kHandshakes) + std::string(kMakingRoom)), 1u) << text;
  EXPECT_EQ(occurrences(text, "remote: a phone's connection ended: "), 0u) << text;

  ASSERT_TRUE(run(again.send({{"t", "request"}, {"id", 1}, {"method", "GET"}, {"path", "/v1/meta"}})));
  EXPECT_EQ(next(again)["t"], "reply");
  run(again.close());
  silent.clear();
  EXPECT_TRUE(eventually([&] { return sockets_->open() == 0; }, 30s));
}

// Before the phone is known a session reads at most what the largest handshake message needs for each message
// it awaits, the Text frames it skips included: what fits is taken, a frame past it ends the connection before
// it is read, and skipped frames that leave no room end it too.
TEST_F(SessionTest, AHandshakeReadsNoMoreThanItsLargestMessage) {
  constexpr std::size_t kLimit = kHandshakeReadLimit;
  constexpr std::size_t kMessage1 = 33;  // the version byte and Noise message 1 (a 32-byte key)
  constexpr std::size_t kMessage3 = 1000;
  using phone_standin::Padding;
  struct Case {
    const char* name;
    Padding padding;
    bool admitted;
    std::size_t most_read;  // what the session may read in all: one message's limit, and the other message
  } cases[] = {
      {"text before message 1, one under", {kLimit - kMessage1 - 1, 0, kMessage3}, true, kLimit + kMessage3},
      {"text before message 1, at", {kLimit - kMessage1, 0, kMessage3}, true, kLimit + kMessage3},
      {"text before message 1, one over", {kLimit - kMessage1 + 1, 0, kMessage3}, false, kLimit + kMessage3},
      {"text before message 1 that fills it", {kLimit, 0, kMessage3}, false, kLimit + kMessage3},
      {"text before message 3, one under", {0, kLimit - kMessage3 - 1, kMessage3}, true, kMessage1 + kLimit},
      {"text before message 3, at", {0, kLimit - kMessage3, kMessage3}, true, kMessage1 + kLimit},
      {"text before message 3, one over", {0, kLimit - kMessage3 + 1, kMessage3}, false, kMessage1 + kLimit},
      {"message 3, one under", {0, 0, kLimit - 1}, true, kMessage1 + kLimit},
      {"message 3, at", {0, 0, kLimit}, true, kMessage1 + kLimit},
      {"message 3, one over", {0, 0, kLimit + 1}, false, kMessage1 + kLimit},
  };
  auto paired = make_phone(43);
  ASSERT_EQ(pair(paired), (json::Value{{"t", "paired"}}));
  run(paired.close());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return sockets_->open() == 0; }));
    reads_->reset();
    auto phone = make_phone(43);
    auto name = run(phone.connect(url(), std::nullopt, phone_standin::Phone::Halt::never, c.padding));
    if (c.admitted) {
      ASSERT_TRUE(name) << name.error_text();
      EXPECT_EQ(next(phone), (json::Value{{"t", "ready"}}));
    } else if (name) {
      EXPECT_EQ(next(phone), (json::Value{{"error", "closed"}}));
    }
    EXPECT_LE(reads_->bytes, c.most_read);
    EXPECT_LE(reads_->largest, kLimit);
    run(phone.close());
  }
}

// An admitted phone's frames are read one sealed part at a time: a frame of up to 65,535 bytes (the largest
// sealed part), Binary or Text, is taken and the session goes on; a larger one ends the connection before it
// is read.
TEST_F(SessionTest, AnAdmittedPhonesFramesAreReadOneSealedPartAtMost) {
  constexpr std::size_t kLimit = kPhoneFrameLimit;
  struct Case {
    const char* name;
    std::size_t size;
    bool binary;
    bool served;
  } cases[] = {
      {"a sealed part, one under", kLimit - 1, true, true},
      {"a sealed part, at", kLimit, true, true},
      {"a Binary frame, one over", kLimit + 1, true, false},
      {"a Text frame, one under", kLimit - 1, false, true},
      {"a Text frame, at", kLimit, false, true},
      {"a Text frame, one over", kLimit + 1, false, false},
  };
  auto paired = make_phone(44);
  ASSERT_EQ(pair(paired), (json::Value{{"t", "paired"}}));
  run(paired.close());
  // A message sealed as one part of `frame` bytes: its text is 17 bytes shorter (the flag byte and the tag).
  auto one_part = [](std::size_t frame) {
    json::Value message = {{"t", "live"}, {"on", false}, {"pad", ""}};
    message["pad"] = std::string(frame - 17 - json::write(message).size(), 'p');
    return message;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return sockets_->open() == 0; }));
    auto phone = make_phone(44);
    ASSERT_TRUE(run(phone.connect(url())));
    ASSERT_EQ(next(phone), (json::Value{{"t", "ready"}}));
    reads_->reset();
    if (c.binary && c.size <= handshake::kNoiseMaxMessage) ASSERT_TRUE(run(phone.send(one_part(c.size))));
    else ASSERT_TRUE(run(phone.send_raw(std::string(c.size, 'x'), c.binary)));
    if (c.served) {
      ASSERT_TRUE(run(phone.send({{"t", "request"}, {"id", 1}, {"method", "GET"}, {"path", "/v1/meta"}})));
      EXPECT_EQ(next(phone)["t"], "reply");
      EXPECT_EQ(reads_->largest, c.size);
    } else {
      EXPECT_EQ(next(phone), (json::Value{{"error", "closed"}}));
      EXPECT_LE(reads_->largest, kLimit);
    }
    run(phone.close());
  }
}

// A phone that stops reading leaves the session's writer waiting on the connection and its reader held (the
// writer queue full, a refusal waiting). When the connection then ends, the log says how: nothing when the phone
// closes it, and the connection's own failure when the relay cuts it under the waiting writer, never the
// "Operation canceled" of the reads that follow that failure.
TEST_F(SessionTest, AConnectionEndedAfterThePhoneStoppedReadingIsLoggedWithItsRealReason) {
  small_buffers();
  struct Case {
    const char* name;
    std::uint8_t seed;
    bool cut;
    // The lines any one of which is right (none: no line). The cut meets the writer's pending write either as a
    // reset or, when the write is sent after the reset arrived, as a broken pipe: both are the real reason.
    std::vector<std::string> lines;
  } cases[] = {
      {"the phone closes", 35, false, {}},
      {"the relay cuts the connection", 36, true,
       {"remote: a phone's connection ended: Connection reset by peer\n",
        "remote: a phone's connection ended: Broken pipe\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = make_phone(c.seed);
    ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
    // The writer stays held at its next write (see hold_writes): were it still making room when the phone's
    // messages come, it would take a few of them or all.
    ASSERT_TRUE(fill_writer_queue(phone, 5));
    const int paused_before = *paused_;
    reads_->reset();
    for (std::uint64_t id = 100; id < 110; ++id) ASSERT_TRUE(run(phone.send({{"t", "end"}, {"id", id}})));
    ASSERT_TRUE(eventually([&] { return *paused_ > paused_before; }, 30s));
    // The reader holds: one message taken (its refusal waits), the ones read ahead, and one in its hand.
    ASSERT_TRUE(eventually([&] { return reads_->messages == 1 + kFramesAhead + 1; }, 30s));
    const std::size_t ended_before = *ended_;
    tests::StderrTap tap;
    // The writer goes on with the real socket; after a cut, its next write meets the connection's end.
    if (c.cut) {
      relay_->cut_joined();
      resume_writes();
    } else {
      resume_writes();
      run(phone.close());
    }
    ASSERT_TRUE(eventually([&] { return *ended_ > ended_before; }, 30s));
    const std::string text = tap.text();
    if (!c.lines.empty()) EXPECT_THAT(c.lines, ::testing::Contains(text));
    else EXPECT_EQ(occurrences(text, "remote: a phone's connection ended: "), 0u) << text;
  }
}

// Sessions whose writer queues hold at most 64 KiB of JSON text, so that a few large answers fill one.
class SmallWriterSessionTest : public SessionTest {
 protected:
  static constexpr std::size_t kWriterBytes = 64 * 1024;
  static constexpr std::uint64_t kFirstRefused = 1000;
  static constexpr std::uint64_t kRefused = 300;  // more than the writer queue's room holds beside a large answer
  SmallWriterSessionTest() : SessionTest(kWriterBytes) {}

  // Sends kRefused requests on a route outside the table, each refused at once, while the writer queue is full of
  // a large answer: a refusal may still fit in the room the answer left, but one of them finds none and is held,
  // and the session then takes no more of the phone's frames. Ends when every one is sent or the phone is gone.
  static runtime::Awaitable<void> send_refused(phone_standin::Phone& phone) {
    for (std::uint64_t id = kFirstRefused; id < kFirstRefused + kRefused; ++id) {
      json::Value request = {{"t", "request"}, {"id", id}, {"method", "DELETE"}, {"path", "/v1/meta"}};
      if (!co_await phone.send(std::move(request))) co_return;
    }
  }
};

// A phone that stops reading while a streamed answer of 200 events of 20 KB comes: the writer queue fills by its
// bytes, far below its count, and never holds more than its bound; the forwarder waits, and a refusal that finds the
// queue full is held while the session takes no more of the phone's frames. When the phone reads again, every event
// arrives in order, and every refusal.
TEST_F(SmallWriterSessionTest, AnswersPastTheWriterQueuesBytesWaitForThePhoneAndNoneIsLost) {
  small_buffers();
  auto phone = make_phone(34);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  constexpr int kEvents = 200;  // 4 MB: many times what the queue holds
  hold_writes();
  watch_->watch_writer = true;
  flood(phone, 5, kEvents, 20000);
  std::size_t most = 0;
  auto held_at_most = [&] {
    most = std::max(most, writer_bytes());
    return true;
  };
  ASSERT_TRUE(eventually([&] { return held_at_most() && writer_full(); }, 30s));
  watch_->watch_writer = false;
  const int paused_before = *paused_;
  auto sending = runtime::spawn(ex(), send_refused(phone));
  EXPECT_TRUE(eventually([&] { return held_at_most() && *paused_ > paused_before; }, 30s));
  EXPECT_LE(most, kWriterBytes);
  release_writer();
  resume_writes();

  EXPECT_EQ(next(phone)["t"], "opened");
  int events = 0;
  std::uint64_t refused = 0;
  while (events < kEvents || refused < kRefused) {
    json::Value m = next(phone);
    if (m["t"] == "failed") {
      ASSERT_EQ(m, (json::Value{{"t", "failed"}, {"id", kFirstRefused + refused},
                                {"reason", "DELETE /v1/meta is not something this computer does for a phone"}}));
      ++refused;
      continue;
    }
    ASSERT_EQ(m["t"], "event") << m;
    ASSERT_EQ(m["data"]["n"], events) << "events arrive in order and none is lost";
    ++events;
  }
  (void)run(sending.join());
  run(phone.close());
}

// A phone removed while its writer queue is full, events larger than its whole bound waiting to go alone and a
// refusal held: the waiting senders do not hold up the session's end.
TEST_F(SmallWriterSessionTest, RemovingAPhoneWhoseWriterQueueIsFullOfBytesEndsItsSession) {
  small_buffers();
  auto phone = make_phone(35);
  ASSERT_EQ(pair(phone), (json::Value{{"t", "paired"}}));
  const std::size_t opened = sockets_->count() - 1;
  hold_writes();
  watch_->watch_writer = true;
  flood(phone, 5, 50, kWriterBytes + 1000);
  ASSERT_TRUE(eventually([&] { return writer_full(); }, 30s));
  watch_->watch_writer = false;
  const int paused_before = *paused_;
  auto sending = runtime::spawn(ex(), send_refused(phone));
  ASSERT_TRUE(eventually([&] { return *paused_ > paused_before; }, 30s));
  release_writer();

  tests::StderrTap tap;
  ASSERT_TRUE(state_->phone_remove(phone.identity_text()));
  EXPECT_TRUE(eventually([&] { return state_->list_phones().empty(); }));
  EXPECT_TRUE(eventually([&] { return sockets_->gone(opened); }, 30s));
  EXPECT_TRUE(eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
  EXPECT_TRUE(logged(tap, "remote: a phone's connection ended: this phone was removed on the computer"));
  (void)run(sending.join());
}

}  // namespace
}  // namespace remote
