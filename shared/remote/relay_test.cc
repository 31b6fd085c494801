#include "shared/remote/relay.h"

#include <gtest/gtest.h>

#include "peers/relay/relay.h"
#include "base/kit/text.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "tests/temp_dir.h"

namespace remote {
namespace {
using namespace std::chrono_literals;
using runtime::testing::eventually;
namespace ws = net;

TEST(RelayUrls, TrailingSlashesGoAndTicketsCannotChangeTheRequest) {
  EXPECT_EQ(relay::registration_url("wss://r.example//"), "wss://r.example/v1/desktop");
  EXPECT_EQ(relay::registration_url("wss://r.example"), "wss://r.example/v1/desktop");
  struct Case {
    std::string ticket;
    std::string url;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"AbC-._~9", "wss://r/v1/desktop/accept?ticket=AbC-._~9"},
           {"a&b=c d", "wss://r/v1/desktop/accept?ticket=a%26b%3Dc%20d"},
           {"x#y/..?%", "wss://r/v1/desktop/accept?ticket=x%23y%2F..%3F%25"},
           {"é", "wss://r/v1/desktop/accept?ticket=%C3%A9"},
           {"a\r\nHost: evil", ""},
           {std::string("a\0b", 3), ""},
           {"del\x7f", ""},
       }) {
    auto url = relay::accept_url("wss://r/", c.ticket);
    if (c.url.empty()) {
      ASSERT_FALSE(url) << c.ticket;
      EXPECT_EQ(url.error_text(), "a ticket with control characters");
    } else {
      ASSERT_TRUE(url) << c.ticket;
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(RelayUrls, PlainWebsocketsOnlyToThisComputer) {
  for (const char* ok : {"wss://relay.example", "wss://203.0.113.5:443/", "ws://127.0.0.1:9", "ws://127.8.0.1/",
                         "ws://[::1]:80"})
    EXPECT_TRUE(relay::check_endpoint(ok)) << ok;
  for (const char* refused : {"ws://relay.example", "ws://localhost:9", "ws://10.0.0.1", "ws://[::2]", "http://x",
                              "wss//x"})
    EXPECT_FALSE(relay::check_endpoint(refused)) << refused;
  EXPECT_EQ(relay::check_endpoint("ws://relay.example").error_text(),
            "the relay at ws://relay.example must be reached with wss://; ws:// is only for a relay on this computer "
            "(127.0.0.1 or ::1)");
}

TEST(RelayBackOff, DelaysDoubleToTheCeilingAndWaitsSpreadByHalfEitherWay) {
  std::vector<runtime::Duration> delays{1s};
  while (delays.size() < 8) delays.push_back(relay::next_delay(delays.back()));
  EXPECT_EQ(delays, (std::vector<runtime::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(relay::retry_wait(30s, 0), 15s);
  EXPECT_EQ(relay::retry_wait(30s, 255), 45s);
  EXPECT_EQ(relay::retry_wait(1s, 128), 500ms + std::chrono::nanoseconds(501960784));
  EXPECT_EQ(relay::retry_wait(2s, 51), 1400ms);
}

class RelayTest : public runtime::testing::RuntimeTest {
 protected:
  RelayTest()
      : fast_([](runtime::Timings& t) {
          t.remote.relay_first_retry = 2ms;
          t.remote.relay_max_retry = 20ms;
          t.remote.relay_answer = 300ms;
        }) {}
  ~RelayTest() override {
    for (auto& s : states_) EXPECT_TRUE(s->shutdown(5s));
  }

  std::shared_ptr<RemoteState> make_state(std::string endpoint) {
    auto state = std::make_shared<RemoteState>(
        handshake::identity_from_seed(handshake::Seed{3}), "desk", std::move(endpoint), folder_.path(),
        std::make_shared<GatewayAccess>([] {}, [] { return json::Value::object(); }),
        [this](const RemoteStatus& status) {
          std::lock_guard lock(mu_);
          events_.push_back(json::write(status.to_json()));
        },
        ex());
    states_.push_back(state);
    return state;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool registrations(int n) {
    return relay_.wait_for([n](const relay_standin::Record& r) { return r.registrations >= n; }, 5000ms);
  }

  runtime::ScopedTimings fast_;
  relay_standin::Relay relay_;
  tests::TempDir folder_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<RemoteState>> states_;
};

constexpr const char* kUp = R"({"kind":"registered","up":true})";
constexpr const char* kDown = R"({"kind":"registered","up":false})";

TEST_F(RelayTest, RegistersWithTheIdentitysSignatureOverTheRelayContextAndNonce) {
  ASSERT_EQ(relay_.error(), "");
  auto state = make_state(relay_.url() + "//");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(state->start_relay());
  ASSERT_TRUE(registrations(1));
  ASSERT_TRUE(eventually([&] { return state->registered(); }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("remote: registered with the relay\n"), std::string::npos) << log;
  relay_standin::Record seen = relay_.record();
  EXPECT_TRUE(seen.refused.empty());
  ASSERT_EQ(seen.registers.size(), 1u);
  EXPECT_EQ(seen.registers[0].find(R"({"key":")" + kit::base64url_encode(state->identity.public_key()) +
                                   R"(","sig":")"),
            0u);
  EXPECT_TRUE(seen.registers[0].ends_with(R"(","type":"register","v":1})")) << seen.registers[0];
  // The status event follows the registration: waited for, not taken as already there.
  EXPECT_TRUE(eventually([&] { return events() == std::vector<std::string>{kUp}; })) << events().size();
  EXPECT_TRUE(state->status().registered);
}

// A relay that misbehaves never registers the computer: the attempt is logged and tried again after the wait.
TEST_F(RelayTest, AMisbehavingRelayIsLoggedAndTriedAgain) {
  struct Case {
    relay_standin::Behaviour behaviour;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {relay_standin::Behaviour::wrong_id, R"(the relay registered something else: {"id":")"},
           {relay_standin::Behaviour::no_nonce, "a challenge with no nonce"},
           {relay_standin::Behaviour::padded_nonce, "a challenge with no nonce"},
           {relay_standin::Behaviour::not_a_challenge, R"(the relay opened with {"type":"hello"})"},
           {relay_standin::Behaviour::silent, "the relay did not answer in time"},
           {relay_standin::Behaviour::close_at_once, ""},
       }) {
    relay_.set_behaviour(c.behaviour);
    int before = relay_.record().connections;
    auto state = make_state(relay_.url());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(state->start_relay());
    EXPECT_TRUE(relay_.wait_for([&](const relay_standin::Record& r) { return r.connections >= before + 3; }, 5000ms));
    EXPECT_TRUE(state->shutdown(5s));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("remote: not registered with the relay: " + c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("remote: registered with the relay"), std::string::npos) << log;
    EXPECT_FALSE(state->registered());
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(relay_.record().refused.empty());  // every answer that was sent carried a good signature
}

TEST_F(RelayTest, EveryChangeIsPublishedAndTheTaskComesBackAfterTheRelayDrops) {
  auto state = make_state(relay_.url());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(state->start_relay());
  ASSERT_TRUE(registrations(1));
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  relay_.drop_registrations(relay_standin::Relay::Drop::close);
  ASSERT_TRUE(registrations(2));
  ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
  relay_.drop_registrations(relay_standin::Relay::Drop::cut);
  ASSERT_TRUE(registrations(3));
  ASSERT_TRUE(eventually([&] { return events().size() == 5 && state->registered(); }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("remote: the relay closed the registration: 1001 maintenance\n"), std::string::npos) << log;
  EXPECT_EQ(events(), (std::vector<std::string>{kUp, kDown, kUp, kDown, kUp}));
}

// A Close frame from the relay ends the registration cleanly, also when the relay then resets the connection
// instead of finishing the closing handshake: the close is logged, and it is no failure.
TEST_F(RelayTest, ACloseFrameEndsTheRegistrationCleanlyWhateverTheTeardown) {
  auto state = make_state(relay_.url());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(state->start_relay());
  ASSERT_TRUE(registrations(1));
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  relay_.drop_registrations(relay_standin::Relay::Drop::close_then_reset);
  ASSERT_TRUE(registrations(2));
  ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
  EXPECT_TRUE(state->shutdown(5s));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("remote: the relay closed the registration: 1000 kick\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("remote: not registered with the relay"), std::string::npos) << log;
  EXPECT_EQ(events(), (std::vector<std::string>{kUp, kDown, kUp}));
}

// Stopping the task at exit cuts its connection: that is neither logged nor published.
TEST_F(RelayTest, StoppingTheTaskLogsAndPublishesNothing) {
  auto state = make_state(relay_.url());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(state->start_relay());
  ASSERT_TRUE(registrations(1));
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  EXPECT_TRUE(state->shutdown(5s));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "remote: registered with the relay\n");
  EXPECT_EQ(events(), std::vector<std::string>{kUp});
}

// What the desktop side of joined connections saw.
struct Sessions {
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<std::string> received;
};

// A phone session stand-in: echoes the first frame back reversed, as Binary. A coroutine of its own, not a
// lambda's body: what it uses lives in its frame, so it may outlive the hooks that started it.
runtime::Awaitable<void> echo_session(std::shared_ptr<Sessions> seen, std::string url) {
  {
    std::lock_guard lock(seen->mu);
    seen->urls.push_back(url);
  }
  auto socket = co_await ws::async_connect(url, ws::Limits{});
  if (!socket) co_return;
  ws::Frame frame = co_await (*socket)->async_read();
  {
    std::lock_guard lock(seen->mu);
    seen->received.push_back(frame.data);
  }
  std::string back(frame.data.rbegin(), frame.data.rend());
  co_await (*socket)->async_write(std::move(back), true);
  co_await (*socket)->async_read();  // until the phone leaves
}

RelayHooks echo_hooks(std::shared_ptr<Sessions> seen) {
  RelayHooks hooks;
  hooks.phone = [seen](std::string url) { return echo_session(seen, std::move(url)); };
  return hooks;
}

// A phone reaching the desktop through the relay: sends `bytes`, gives what comes back.
runtime::Awaitable<ws::Frame> phone_round_trip(std::string url, std::string bytes) {
  auto socket = co_await ws::async_connect(std::move(url), ws::Limits{});
  if (!socket) co_return ws::Frame{ws::FrameKind::error, socket.error_text()};
  co_await (*socket)->async_write(std::move(bytes), true);
  ws::Frame back = co_await (*socket)->async_read();
  co_await (*socket)->async_close();
  co_return back;
}

TEST_F(RelayTest, APhonesTicketJoinsItsConnectionToTheDesktopByteForByte) {
  auto seen = std::make_shared<Sessions>();
  auto state = make_state(relay_.url() + "/");
  ASSERT_TRUE(state->start_relay(echo_hooks(seen)));
  ASSERT_TRUE(registrations(1));
  std::string phone_url = relay_.url() + "/v1/phone?id=" + handshake::relay_id(state->identity);
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::string ticket : {"plain-ticket", "a&ticket=other thing"}) {
    relay_.set_next_ticket(ticket);
    ws::Frame back = run(phone_round_trip(phone_url, bytes));
    EXPECT_EQ(back.kind, ws::FrameKind::binary) << back.data;
    EXPECT_EQ(back.data, std::string(bytes.rbegin(), bytes.rend()));
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->received, (std::vector<std::string>{bytes, bytes}));
  EXPECT_EQ(relay_.record().accept_targets,
            (std::vector<std::string>{"/v1/desktop/accept?ticket=plain-ticket",
                                      "/v1/desktop/accept?ticket=a%26ticket%3Dother%20thing"}));
}

TEST_F(RelayTest, MessagesThatAreNotGoodTicketsAreIgnoredAndTheRegistrationStays) {
  auto seen = std::make_shared<Sessions>();
  auto state = make_state(relay_.url());
  ASSERT_TRUE(state->start_relay(echo_hooks(seen)));
  ASSERT_TRUE(registrations(1));
  for (const char* text : {R"({"type":"phone","ticket":5})", "not json", R"({"type":"other","ticket":"x"})",
                           R"(["phone","x"])", R"({"type":"phone","ticket":"bad\r\nticket"})",
                           R"({"type":"phone","ticket":"last"})"})
    relay_.send_to_desktops(text);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return !seen->urls.empty();
  }));
  EXPECT_TRUE(state->registered());
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->urls, std::vector<std::string>{relay_.url() + "/v1/desktop/accept?ticket=last"});
  EXPECT_EQ(relay_.record().registrations, 1);
}

}  // namespace
}  // namespace remote
