#include "shared/remote/state.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shared/kit/text.h"
#include "shared/runtime/threads.h"
#include "tests/temp_dir.h"

namespace remote {
namespace {
using namespace std::chrono_literals;

class RemoteStateTest : public ::testing::Test {
 protected:
  RemoteStateTest()
      : state_(std::make_shared<RemoteState>(
            handshake::identity_from_seed(handshake::Seed{}), "desk", std::string(kDefaultRelay), folder_.path(),
            std::make_shared<GatewayAccess>(nullptr, [] {}, [] { return json::Value::object(); }),
            [this](const RemoteStatus& status) { events_.push_back(json::write(status.to_json())); },
            runtime_.executor())) {}
  ~RemoteStateTest() override { state_->shutdown(std::chrono::seconds(5)); }

  rt::Runtime runtime_{1};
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
  state_->on_removal(std::string(32, '\0'), [&] { ++ended; });
  ASSERT_TRUE(state_->phone_remove("BBBB"));
  EXPECT_EQ(ended, 0);
  ASSERT_TRUE(state_->phone_remove(identity));
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(state_->status().phones, 0u);
}

TEST_F(RemoteStateTest, TheRelayStartsOnceAndShutsDownWithinItsLimit) {
  EXPECT_FALSE(state_->relay_started());
  EXPECT_TRUE(state_->start_relay());
  EXPECT_FALSE(state_->start_relay());
  EXPECT_TRUE(state_->relay_started());
  EXPECT_TRUE(state_->shutdown(1s));
}

TEST_F(RemoteStateTest, SessionNumbersStartAtOneAndIncrease) {
  EXPECT_EQ(state_->next_session(), 1u);
  EXPECT_EQ(state_->next_session(), 2u);
}

}  // namespace
}  // namespace remote
