#include "shared/link/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "shared/link/calls.h"
#include "shared/link/testing/fake_websocket.h"
#include "shared/link/testing/test_gateway.h"

namespace gateway_link {
namespace {
using namespace std::chrono_literals;
using testing::GatewayTest;
using testing::eventually;

const char* const kAuthenticate =
    R"({"type":"authenticate","token":"credential-1","runs":{"browser":3,"current_time":1,"edit_file":2,)"
    R"("find_files":1,"machine_info":1,"read_file":1,"search_files":1,"skill_install":1,"skill_run":1,)"
    R"("terminal":3,"write_file":2}})";

TEST(WebsocketBase, FollowsTheScheme) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080"},
      {"https://127.0.0.1:8443", "wss://127.0.0.1:8443"},
      {"127.0.0.1:9", "wss://127.0.0.1:9"},
      {"HTTP://127.0.0.1:9", "wss://HTTP://127.0.0.1:9"},
      {"", "wss://"},
      {"///", "wss://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(websocket_base(c.in), c.want);
  }
}

TEST(LinkMessage, WritesOnlyWhatIsThere) {
  EXPECT_EQ(authenticate_text("credential-1"), kAuthenticate);
  EXPECT_EQ(LinkMessage{.type = "authenticate"}.encode(), R"({"type":"authenticate"})");
  EXPECT_EQ((LinkMessage{.type = "refused", .reason = "no \"route\"\n"}.encode()),
            R"({"type":"refused","reason":"no \"route\"\n"})");
  EXPECT_EQ((LinkMessage{.type = "refused", .ticket = "t1", .reason = "r"}.encode()),
            R"({"type":"refused","ticket":"t1","reason":"r"})");
}

TEST_F(GatewayTest, AuthenticatesByteForByteAndGoesUpOnce) {
  EXPECT_FALSE(state_->is_up());
  link_up();
  auto snap = hub().snapshot_now();
  ASSERT_EQ(snap.link_authentications.size(), 1u);
  EXPECT_EQ(snap.link_authentications[0], kAuthenticate);
  hub().send_now(R"({"type":"linked"})");  // a repeated `linked` fires nothing
  hub().send_now(R"({"type":"renew"})");
  ASSERT_TRUE(wait_for("needs-token"));
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "needs-token"}));
  EXPECT_TRUE(state_->is_up());
  EXPECT_EQ(hub().snapshot_now().open_links, 1);  // `renew` leaves the connection open
}

TEST_F(GatewayTest, UnreadableMessagesAreIgnored) {
  link_up();
  for (const char* text : {R"({"type":"renew"} x)", R"({"type":"open","port":70000})", R"({"ticket":"t"})",
                           R"({"type":null})", R"(["renew"])", "not json"}) {
    hub().send_now(text);
  }
  hub().send_now(R"({"type":"renew"})");
  ASSERT_TRUE(wait_for("needs-token"));
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "needs-token"}));
}

TEST_F(GatewayTest, ACloseAfterLinkedPausesAndComesBack) {
  timings_.emplace([](runtime::Timings& t) { t.link.first_retry = 50ms; });
  link_up();
  hub().drop_now();
  ASSERT_TRUE(wait_for("up", 2));
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "down", "up"}));  // no needs-token
  EXPECT_EQ(hub().snapshot_now().accepted, 2);
}

TEST_F(GatewayTest, ARefusedCredentialAsksForANewOneAndOneArrivingConnectsAtOnce) {
  timings_.emplace([](runtime::Timings& t) { t.link.first_retry = 5s; });  // a pause never waited out
  hub().set_token_now("credential-2");
  state_->start(base(), "credential-1");
  ASSERT_TRUE(wait_for("needs-token"));
  ASSERT_TRUE(eventually([&] { return state_->waiting_for_credential() == 1; }));  // pausing now
  auto handed = std::chrono::steady_clock::now();
  state_->start(base(), "credential-2");
  ASSERT_TRUE(wait_for("up"));
  EXPECT_LT(std::chrono::steady_clock::now() - handed, 2s);
  EXPECT_EQ(events(), (std::vector<std::string>{"needs-token", "up"}));
}

TEST_F(GatewayTest, AReplacementCredentialReconnectsAtOnce) {
  timings_.emplace([](runtime::Timings& t) { t.link.first_retry = 5s; });
  link_up();
  hub().set_token_now("credential-2");
  // A wake-up reaches only a task already waiting for it: wait until the link waits for messages again.
  ASSERT_TRUE(eventually([&] { return state_->waiting_for_replacement() == 1; }));
  ::testing::internal::CaptureStderr();
  state_->start(base(), "credential-2");
  ASSERT_TRUE(wait_for("up", 2));
  std::string log = ::testing::internal::GetCapturedStderr();
  // The link task may log between the two lines of start(), which come in this order.
  auto replacement = log.find("link: a replacement credential: reconnecting on it\n");
  auto fresh = log.find("link: a fresh credential, for the link already running\n");
  ASSERT_NE(replacement, std::string::npos) << log;
  ASSERT_NE(fresh, std::string::npos) << log;
  EXPECT_LT(replacement, fresh);
  auto reconnecting = log.find("link: reconnecting with the replacement credential\n");
  auto closed = log.find("link: the link closed\n");
  ASSERT_NE(reconnecting, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(reconnecting, closed);
  auto snap = hub().snapshot_now();
  ASSERT_EQ(snap.link_authentications.size(), 2u);
  EXPECT_NE(snap.link_authentications[1].find("\"token\":\"credential-2\""), std::string::npos);
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "down", "up"}));
}

TEST_F(GatewayTest, TheSameCredentialAgainKeepsTheLink) {
  link_up();
  ::testing::internal::CaptureStderr();
  state_->start(base(), "credential-1");
  std::this_thread::sleep_for(100ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "link: a fresh credential, for the link already running\n");
  EXPECT_TRUE(state_->is_up());
  EXPECT_EQ(hub().snapshot_now().accepted, 1);
}

TEST_F(GatewayTest, StopWhileUpReportsDownOnceAndStartAgainStartsANewTask) {
  link_up();
  state_->stop();
  EXPECT_FALSE(state_->is_up());
  EXPECT_FALSE(state_->is_running());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "down"}));
  ::testing::internal::CaptureStderr();
  state_->start(base(), "credential-1");
  ASSERT_TRUE(wait_for("up", 2));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("link: starting\n", 0), 0u) << log;
}

// A link task ended by stop() or by the exit's shutdown logs nothing, not even the cancelled read of its
// connection.
TEST_F(GatewayTest, AnEndedLinkTaskLogsNothing) {
  struct Case {
    const char* name;
    std::function<void(LinkState&)> end;
  } cases[] = {
      {"stop", [](LinkState& s) { s.stop(); }},
      {"shutdown", [](LinkState& s) { EXPECT_TRUE(s.shutdown(5s)); }},  // last: nothing starts after it
  };
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->start(base(), "credential-1");
    ASSERT_TRUE(wait_for("up", ++round));
    ASSERT_TRUE(eventually([&] { return state_->waiting_for_replacement() == 1; }));  // reading the connection
    ::testing::internal::CaptureStderr();
    c.end(*state_);
    bool ended = eventually([&] { return state_->live_tasks() == 0; });
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(log, "");
  }
}

TEST_F(GatewayTest, AnEmptyCredentialStopsTheTask) {
  ::testing::internal::CaptureStderr();
  state_->start(base(), "");
  ASSERT_TRUE(eventually([&] { return !state_->is_running(); }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "link: starting\nlink: stopped: there is no credential\n");
  EXPECT_TRUE(events().empty());
}

// A listener that accepts and at once closes every connection.
class SlammingDoor {
 public:
  SlammingDoor() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto s = acceptor_.accept(ec);
        if (ec || stopping_) return;
      }
    });
  }
  ~SlammingDoor() {
    stopping_ = true;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A clock that moves only when the link waits on it: each wait ends at once, with the clock set to the wait's end.
// The gaps between the link's attempts on this clock are then exactly the pauses it chose.
class LeapingClock {
 public:
  PauseClock pause_clock() {
    return {.now = [this] { return now(); }, .sleep_until = [this](auto until) { return leap_to(this, until); }};
  }
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lk(m_);
    return now_;
  }

 private:
  static boost::asio::awaitable<void> leap_to(LeapingClock* clock, std::chrono::steady_clock::time_point until) {
    std::lock_guard lk(clock->m_);
    clock->now_ = std::max(clock->now_, until);
    co_return;
  }
  std::mutex m_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(GatewayTest, PausesDoubleUpToTheLongest) {
  LeapingClock clock;
  SlammingDoor door;
  std::mutex attempts_lock;
  std::vector<std::chrono::steady_clock::time_point> attempts;  // on `clock`
  Connector noted = [&](std::string url) {
    {
      std::lock_guard lk(attempts_lock);
      attempts.push_back(clock.now());
    }
    return open_socket(std::move(url));
  };
  state_ = std::make_shared<LinkState>([this] { record("needs-token"); },
                                       [this](bool up) { record(up ? "up" : "down"); }, runtime_.executor(), noted,
                                       nullptr, clock.pause_clock());
  state_->start("http://127.0.0.1:" + std::to_string(door.port()), "credential-1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(attempts_lock);
    return attempts.size() >= 8;
  }));
  state_->stop();
  ASSERT_TRUE(eventually([&] { return state_->live_tasks() == 0; }));  // no attempt is noted any more
  const int want[] = {1, 2, 4, 8, 16, 30, 30};  // seconds, as the link's default timings have it
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE("pause " + std::to_string(i));
    EXPECT_EQ(attempts[i + 1] - attempts[i], std::chrono::seconds(want[i]));
  }
}

}  // namespace
}  // namespace gateway_link

namespace gateway_link {
namespace {
using namespace std::chrono_literals;
using testing::FakeStep;
using testing::eventually;

// The link against the in-memory gateway: no socket, and pauses too long to be waited out, so every
// retry is made by a credential arriving.
class FakeLink : public ::testing::Test {
 protected:
  FakeLink() { make_state(); }
  ~FakeLink() override {
    state_->shutdown(5s);
    runtime_.shutdown();
  }
  void make_state() {
    if (state_) state_->shutdown(5s);
    gateway_ = std::make_unique<testing::FakeGateway>();
    {
      std::lock_guard lk(m_);
      events_.clear();
    }
    state_ = std::make_shared<LinkState>([this] { record("needs-token"); },
                                         [this](bool up) { record(up ? "up" : "down"); }, runtime_.executor(),
                                         gateway_->connector());
  }
  void record(std::string event) {
    std::lock_guard lk(m_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  bool pausing() {
    return eventually([&] { return state_->waiting_for_credential() == 1; });
  }
  bool reading() {
    return eventually([&] { return state_->waiting_for_replacement() == 1; });
  }
  // Links up on the next attempt, which must be connection `n` (from 1).
  bool linked_on(std::size_t n) {
    if (!reading() || gateway_->written().size() != n) return false;
    gateway_->send(R"({"type":"linked"})");
    return eventually([&] { return state_->is_up(); }) && reading();  // reading again: replaceable
  }

  runtime::ScopedTimings timings_{[](runtime::Timings& t) { t.link.first_retry = 1h; }};
  runtime::Runtime runtime_{2};
  std::unique_ptr<testing::FakeGateway> gateway_;
  std::shared_ptr<LinkState> state_;
  std::mutex m_;
  std::vector<std::string> events_;
};

TEST_F(FakeLink, AFailureAtEachStepBacksOffUntilACredentialArrives) {
  struct Case {
    FakeStep step;
    const char* log;  // after "link: connecting to ws://gateway.test/v1/link\n"
    std::vector<std::string> events;
  } cases[] = {
      {FakeStep::resolve, "link: could not connect: the fake gateway failed at resolve\n", {}},
      {FakeStep::connect, "link: could not connect: the fake gateway failed at connect\n", {}},
      {FakeStep::handshake, "link: could not connect: the fake gateway failed at handshake\n", {}},
      {FakeStep::write, "", {}},
      {FakeStep::read, "link: the credential was refused\n", {"needs-token"}},
      {FakeStep::close, "link: the credential was refused\n", {"needs-token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::step_name(c.step));
    make_state();
    gateway_->fail_next(c.step);
    ::testing::internal::CaptureStderr();
    state_->start("http://gateway.test", "credential-1");
    bool paused = pausing();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(paused);
    EXPECT_EQ(log, std::string("link: starting\nlink: connecting to ws://gateway.test/v1/link\n") + c.log);
    EXPECT_EQ(events(), c.events);
    EXPECT_TRUE(state_->is_running());
    state_->start("http://gateway.test", "credential-1");  // cuts the pause short
    ASSERT_TRUE(linked_on(c.step == FakeStep::resolve || c.step == FakeStep::connect ||
                                  c.step == FakeStep::handshake
                              ? 1
                              : 2));
    EXPECT_EQ(gateway_->urls().size(), 2u);
    EXPECT_EQ(gateway_->written().back().front(), authenticate_text("credential-1"));
  }
}

// A read error is not logged: only the connection's end is.
TEST_F(FakeLink, ABrokenConnectionAfterLinkedBacksOffWithoutAskingForACredential) {
  state_->start("http://gateway.test", "credential-1");
  ASSERT_TRUE(linked_on(1));
  ::testing::internal::CaptureStderr();
  gateway_->break_connection("Connection reset by peer");
  bool paused = pausing();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(paused);
  EXPECT_EQ(log, "link: the link closed\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "down"}));
  EXPECT_FALSE(state_->is_up());
}

TEST_F(FakeLink, RenewAsksForACredentialAndKeepsTheConnection) {
  state_->start("http://gateway.test", "credential-1");
  ASSERT_TRUE(linked_on(1));
  gateway_->send(R"({"type":"renew"})");
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "needs-token"}));
  EXPECT_TRUE(state_->is_up());
  EXPECT_TRUE(reading());
  EXPECT_EQ(gateway_->urls().size(), 1u);
}

TEST_F(FakeLink, AReplacedCredentialReconnectsAtOnceWithIt) {
  state_->start("http://gateway.test", "credential-1");
  ASSERT_TRUE(linked_on(1));
  state_->start("http://gateway.test", "credential-2");
  ASSERT_TRUE(eventually([&] { return gateway_->written().size() == 2; }));  // no pause of an hour
  ASSERT_TRUE(linked_on(2));
  EXPECT_EQ(gateway_->written()[1].front(), authenticate_text("credential-2"));
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "down", "up"}));
  EXPECT_EQ(state_->credential(), "credential-2");
}

TEST_F(FakeLink, AReplacedCredentialBeforeLinkedAsksForAnotherAndPauses) {
  state_->start("http://gateway.test", "credential-1");
  ASSERT_TRUE(reading());
  state_->start("http://gateway.test", "credential-2");
  ASSERT_TRUE(pausing());
  EXPECT_EQ(events(), (std::vector<std::string>{"needs-token"}));
  EXPECT_EQ(gateway_->urls().size(), 1u);
}

// Starts and stops in a tight loop, racing the link task's own end: each sequence leaves one link task, reading
// its connection, and one stop() ends it.
TEST_F(FakeLink, StartsAndStopsInATightLoopLeaveOneTaskThatStopEnds) {
  enum class Verb { start, start_without_credential, stop };
  struct Case {
    const char* name;
    std::vector<Verb> verbs;
  } cases[] = {
      // The task finds no credential just as a start gives one.
      {"a start as the task ends for want of a credential", {Verb::start_without_credential, Verb::start}},
      // The cancelled task, not yet ended, finds the credential that stop() emptied.
      {"stop, start, start", {Verb::start, Verb::stop, Verb::start, Verb::start}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 500; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (Verb verb : c.verbs) {
        if (verb == Verb::stop) state_->stop();
        else state_->start("http://gateway.test", verb == Verb::start ? "credential-1" : "");
      }
      // Once the tasks of the round before have ended: one link task, reading its connection (beside that
      // connection's writer) or, when a start's wake-up reached it there before the gateway said `linked`, pausing.
      ASSERT_TRUE(eventually([&] {
        std::size_t reading = state_->waiting_for_replacement(), pausing = state_->waiting_for_credential();
        return (reading == 1 && pausing == 0 && state_->live_tasks() == 2) ||
               (reading == 0 && pausing == 1 && state_->live_tasks() == 1);
      })) << state_->waiting_for_replacement() << " reading, " << state_->waiting_for_credential() << " pausing, "
          << state_->live_tasks() << " tasks";
      EXPECT_TRUE(state_->is_running());
      state_->stop();
      EXPECT_FALSE(state_->is_running());
    }
    ASSERT_TRUE(eventually([&] { return state_->live_tasks() == 0; })) << state_->live_tasks() << " tasks";
  }
}

TEST_F(FakeLink, NothingStartsAfterShutdown) {
  EXPECT_TRUE(state_->shutdown(1s));
  state_->start("http://gateway.test", "credential-1");
  EXPECT_FALSE(state_->is_running());
  EXPECT_EQ(state_->live_tasks(), 0u);
  EXPECT_TRUE(gateway_->urls().empty());
}

// A context whose `current_time` waits on `never` until cancelled, after setting `entered`.
std::shared_ptr<tools::Context> hanging_context(std::shared_ptr<std::atomic<bool>> entered,
                                                std::shared_ptr<runtime::Notify> never) {
  tools::ToolTable table = tools::standard_tools();
  table["current_time"] = [entered, never](std::shared_ptr<tools::Context>,
                                           tools::Args) -> boost::asio::awaitable<tools::ToolOutcome> {
    *entered = true;
    co_await never->wait();
    co_return tools::ToolOutcome::success(json::Value("too late"));
  };
  return std::make_shared<tools::Context>(std::make_shared<workspace::Workspace>(std::nullopt), std::move(table));
}

class HangingCall : public GatewayTest {
 protected:
  HangingCall() : GatewayTest(hanging_context(entered_, never_)) {}
  static inline std::shared_ptr<std::atomic<bool>> entered_ = std::make_shared<std::atomic<bool>>(false);
  static inline std::shared_ptr<runtime::Notify> never_ = std::make_shared<runtime::Notify>();
};

// A link up with a tool call running in its group: shutdown ends the link task, its writer and the call
// within the limit.
TEST_F(HangingCall, ShutdownEndsTheLinkAndTheCallsItRuns) {
  link_up();
  std::optional<std::string> answer = "none yet";
  std::thread gateway_side([&] {
    standin::CallScript s;
    s.frames.push_back(standin::StreamFrame{R"({"tool":"current_time"})"});
    std::vector<standin::CallScript> one;
    one.push_back(std::move(s));
    answer = hub().calls_now(std::move(one), 10000ms)[0];
  });
  ASSERT_TRUE(eventually([&] { return entered_->load(); }));
  EXPECT_GE(state_->live_tasks(), 3u);  // the link task, its writer, the call
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(state_->shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(state_->live_tasks(), 0u);
  EXPECT_FALSE(state_->is_running());
  EXPECT_EQ(events(), (std::vector<std::string>{"up", "down"}));
  gateway_side.join();
  EXPECT_FALSE(answer);  // the call ended without an answer
  EXPECT_EQ(never_->waiting(), 0u);
  EXPECT_EQ(state_.use_count(), 1);  // no task holds the state any more
}

}  // namespace
}  // namespace gateway_link
