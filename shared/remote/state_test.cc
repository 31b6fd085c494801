#include "shared/remote/state.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "base/kit/text.h"
#include "shared/remote/relay.h"
#include "base/runtime/threads.h"
#include "tests/temp_dir.h"

namespace remote {
namespace {
using namespace std::chrono_literals;

class RemoteStateTest : public ::testing::Test {
 protected:
  RemoteStateTest()
      : state_(std::make_shared<RemoteState>(
            handshake::identity_from_seed(handshake::Seed{}), "desk", std::string(kDefaultRelay), folder_.path(),
            std::make_shared<GatewayAccess>([] {}, [] { return json::Value::object(); }),
            [this](const RemoteStatus& status) { events_.push_back(json::write(status.to_json())); },
            runtime_.executor())) {}
  ~RemoteStateTest() override { state_->shutdown(std::chrono::seconds(5)); }

  runtime::Runtime runtime_{1};
  tests::TempDir folder_;
  std::vector<std::string> events_;
  std::shared_ptr<RemoteState> state_;
};

TEST_F(RemoteStateTest, APhoneIsConnectedWhileAnyOfItsSessionsIsOpen) {
  std::string identity(43, 'A');  // 32 zero bytes
  std::string key(32, '\0');
  ASSERT_TRUE(save_phones(folder_.path(), {PhoneRecord{identity, "Pixel", "android", 5, std::nullopt, false}}));
  auto connected = [&] { return state_->list_phones().at(0).connected; };
  EXPECT_FALSE(connected());
  state_->session_opened(key);
  state_->session_opened(key);
  state_->session_closed(key);
  EXPECT_TRUE(connected());
  state_->session_closed(key);
  EXPECT_FALSE(connected());
  state_->session_closed(key);  // one close too many leaves no negative count behind
  state_->session_opened(key);
  EXPECT_TRUE(connected());
}

TEST_F(RemoteStateTest, RemovingAPhoneEndsItsSessions) {
  std::string identity(43, 'A');
  ASSERT_TRUE(save_phones(folder_.path(), {PhoneRecord{identity, "Pixel", "android", 5, std::nullopt, false},
                                           PhoneRecord{"BBBB", "Old", "ios", 1, std::nullopt, false}}));
  int ended = 0;
  auto watching = state_->on_removal(std::string(32, '\0'), [&] { ++ended; });
  ASSERT_TRUE(state_->phone_remove("BBBB"));
  EXPECT_EQ(ended, 0);
  ASSERT_TRUE(state_->phone_remove(identity));
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(state_->status().phones, 0u);
}

TEST_F(RemoteStateTest, TheRelayStartsOnceAndShutsDownWithinItsLimit) {
  // A relay on this computer that takes the connection and never answers: the task waits in its handshake, which
  // the shutdown cuts. (The default relay's name would be looked up outside, at the resolver's pace.)
  boost::asio::io_context idle;
  boost::asio::ip::tcp::acceptor silent(idle, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto state = std::make_shared<RemoteState>(
      handshake::identity_from_seed(handshake::Seed{}), "desk",
      "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), folder_.path(),
      std::make_shared<GatewayAccess>([] {}, [] { return json::Value::object(); }),
      [](const RemoteStatus&) {}, runtime_.executor());
  EXPECT_FALSE(state->relay_started());
  EXPECT_TRUE(state->start_relay());
  EXPECT_FALSE(state->start_relay());
  EXPECT_TRUE(state->relay_started());
  EXPECT_TRUE(state->shutdown(5s));
}

TEST_F(RemoteStateTest, SessionNumbersStartAtOneAndIncrease) {
  EXPECT_EQ(state_->next_session(), 1u);
  EXPECT_EQ(state_->next_session(), 2u);
}

// The token a pairing code carries.
handshake::Key token_in(const std::string& code) {
  auto bytes = kit::base64url_decode(code.substr(code.find("&t=") + 3));
  handshake::Key key{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

TEST_F(RemoteStateTest, RegistrationChangesArePublishedOnce) {
  state_->set_registered(true);
  state_->set_registered(true);
  state_->set_registered(false);
  state_->set_registered(false);
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"kind":"registered","up":true})",
                                              R"({"kind":"registered","up":false})"}));
}

TEST_F(RemoteStateTest, ARightCodePairsThePhone) {
  auto refused = state_->pair_start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), kRelayOffline);
  state_->set_registered(true);
  auto answer = state_->pair_start();
  ASSERT_TRUE(answer) << answer.error_text();
  EXPECT_EQ(answer->seconds, 150u);
  EXPECT_TRUE(answer->code.starts_with("qel://pair?v=1&r=" + kit::base64url_encode(std::string_view(kDefaultRelay)) +
                                       "&id=" + handshake::relay_id(state_->identity) + "&t="));
  EXPECT_TRUE(answer->svg.starts_with("<?xml"));
  ASSERT_TRUE(state_->check_offer(token_in(answer->code)));
  auto pin = state_->offer_pin("Pixel");
  ASSERT_TRUE(pin) << pin.error_text();
  EXPECT_EQ(pin->code.size(), 5u);
  ASSERT_TRUE(state_->pair_pin(" " + pin->code + "\n"));
  auto verdict = pin->verdict.try_receive();
  ASSERT_TRUE(verdict && verdict->has_value());
  EXPECT_TRUE(verdict->value());
  ASSERT_TRUE(state_->phones().remember(std::string(32, 'p'), "Pixel", "android"));
  state_->pairing_done("Pixel");
  EXPECT_EQ(state_->list_phones().at(0).name, "Pixel");
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"kind":"registered","up":true})",
                                              R"({"kind":"waiting","phone":"Pixel"})",
                                              R"({"kind":"paired","phone":"Pixel"})"}));
}

TEST_F(RemoteStateTest, AWrongCodeIsOneTry) {
  state_->set_registered(true);
  auto answer = state_->pair_start();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(state_->check_offer(token_in(answer->code)));
  auto pin = state_->offer_pin("Pixel");
  ASSERT_TRUE(pin);
  std::string wrong = pin->code.substr(1);  // a code that begins with 0 typed without it fails too
  auto typed = state_->pair_pin(wrong);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error_text(), kWrongCode);
  auto verdict = pin->verdict.try_receive();
  ASSERT_TRUE(verdict && verdict->has_value());
  EXPECT_FALSE(verdict->value());
  auto again = state_->pair_pin(pin->code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text(), kNobodyWaiting);
}

// The verdict must reach a waiting session; when the session has gone, the page hears of it and the slot is
// cleared instead of answering success to nobody.
TEST_F(RemoteStateTest, ARightCodeForASessionThatHasGoneFailsAndClearsTheSlot) {
  state_->set_registered(true);
  auto answer = state_->pair_start();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(state_->check_offer(token_in(answer->code)));
  std::string code;
  {
    auto pin = state_->offer_pin("Pixel");
    ASSERT_TRUE(pin);
    code = pin->code;
  }  // the session ends: its verdict receiver goes
  auto typed = state_->pair_pin(code);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error_text(), kPhoneGone);
  EXPECT_EQ(events_.back(), R"({"kind":"failed","reason":")" + std::string(kPhoneGone) + "\"}");
  auto offer = state_->check_offer(token_in(answer->code));
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error_text(), kNoOffer);
}

TEST_F(RemoteStateTest, TheOfferIsCheckedInOrderAndUsedUpByAnyScan) {
  state_->set_registered(true);
  auto first = state_->pair_start();
  ASSERT_TRUE(first);
  auto second = state_->pair_start();
  ASSERT_TRUE(second);
  auto check = [&](const std::string& code, runtime::Duration later) {
    auto checked = state_->check_offer(token_in(code), std::chrono::steady_clock::now() + later);
    return checked ? std::string("ok") : checked.error_text();
  };
  EXPECT_EQ(check(first->code, 0s), kOtherOffer);  // only the newer offer counts
  EXPECT_EQ(check(second->code, 0s), kOfferUsed);   // and the wrong scan used it up
  auto third = state_->pair_start();
  ASSERT_TRUE(third);
  EXPECT_EQ(check(third->code, 151s), kOfferExpired);
  EXPECT_EQ(check(third->code, 0s), kOfferUsed);
  state_->set_registered(false);
  EXPECT_FALSE(state_->pair_start());  // refused while unregistered, the slot left as it was
  EXPECT_EQ(check(third->code, 0s), kOfferUsed);
  state_->pair_cancel();
  EXPECT_EQ(check(third->code, 0s), kNoOffer);
  auto pin = state_->offer_pin("Pixel");
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error_text(), kCancelled);
}

TEST_F(RemoteStateTest, CancellingOrANewOfferClosesAWaitingPhonesChannel) {
  state_->set_registered(true);
  for (bool cancel : {true, false}) {
    ASSERT_TRUE(state_->pair_start());
    auto pin = state_->offer_pin("Pixel");
    ASSERT_TRUE(pin);
    if (cancel) state_->pair_cancel();
    else ASSERT_TRUE(state_->pair_start());
    auto verdict = pin->verdict.try_receive();
    ASSERT_TRUE(verdict);
    EXPECT_TRUE(verdict->is_closed()) << cancel;
  }
}

TEST_F(RemoteStateTest, RemovingAPhoneEndsEveryOneOfItsSessions) {
  std::string key(32, 'k');
  ASSERT_TRUE(state_->phones().remember(key, "Pixel", "android"));
  int ended = 0;
  auto first = state_->on_removal(key, [&] { ++ended; });
  auto second = state_->on_removal(key, [&] { ++ended; });
  ASSERT_TRUE(state_->phone_remove(kit::base64url_encode(key)));
  EXPECT_EQ(ended, 2);
  auto again = state_->phone_remove(kit::base64url_encode(key));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text(), kNotPaired);
  EXPECT_EQ(ended, 2);
}

// A session's places in the phone tables: a phone's entry stays while any session holds a place in it and goes
// with the last one; places of a phone removed meanwhile let go without effect.
TEST_F(RemoteStateTest, APhonesTableEntriesGoWithTheLastSessionHoldingThem) {
  const std::string key(32, 'p');
  const RemoteState::TableSizes empty;
  auto first = state_->newest_session(key, state_->next_session());
  auto second = state_->newest_session(key, state_->next_session());
  EXPECT_TRUE(first.serial.has_changed());  // the second session took over
  auto removal_a = state_->on_removal(key, [] {});
  auto removal_b = state_->on_removal(key, [] {});
  EXPECT_EQ(state_->table_sizes(), (RemoteState::TableSizes{1, 1, 0}));
  first.place.reset();
  removal_a.reset();
  EXPECT_EQ(state_->table_sizes(), (RemoteState::TableSizes{1, 1, 0}));
  EXPECT_FALSE(second.serial.sender_gone());
  second.place.reset();
  removal_b.reset();
  EXPECT_EQ(state_->table_sizes(), empty);

  ASSERT_TRUE(state_->phones().remember(key, "Pixel", "android"));
  int ended = 0;
  auto removed = state_->on_removal(key, [&] { ++ended; });
  ASSERT_TRUE(state_->phone_remove(kit::base64url_encode(key)));
  EXPECT_EQ(ended, 1);
  auto returning = state_->on_removal(key, [&] { ++ended; });  // the phone is paired again and comes back
  removed.reset();
  EXPECT_EQ(state_->table_sizes(), (RemoteState::TableSizes{1, 0, 0}));
  returning.reset();
  EXPECT_EQ(state_->table_sizes(), empty);
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace remote
