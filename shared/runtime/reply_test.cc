#include "shared/runtime/reply.h"

#include <chrono>
#include <string>

#include "shared/runtime/task.h"
#include "shared/runtime/testing.h"
#include "shared/runtime/time.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using ReplyTest = testing::RuntimeTest;

TEST_F(ReplyTest, TellsValueErrorAndClosedApart) {
  enum class How { value, error, drop };
  struct Case {
    const char* name;
    How how;
  } cases[] = {{"value", How::value}, {"error", How::error}, {"dropped sender", How::drop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = reply_channel<std::string>();
    auto answer = [&, tx = std::move(tx)]() mutable {
      if (c.how == How::value) {
      EXPECT_TRUE(std::move(tx).send("result"));
    }
      if (c.how == How::error) {
      EXPECT_TRUE(std::move(tx).fail("refused"));
    }
      auto gone = std::move(tx);
    };
    auto waiting = spawn(ex(), rx.receive());
    std::this_thread::sleep_for(5ms);  // mostly answers a parked receive
    answer();
    kit::Result<Reply<std::string>> r = run(waiting.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.how == How::value);
    EXPECT_EQ(r->is_error(), c.how == How::error);
    EXPECT_EQ(r->is_closed(), c.how == How::drop);
    if (c.how == How::value) {
      EXPECT_EQ(r->value(), "result");
    }
    if (c.how == How::error) {
      EXPECT_EQ(r->error_text(), "refused");
    }
  }
}

TEST_F(ReplyTest, NothingToTakeBeforeTheAnswer) {
  auto [tx, rx] = reply_channel<int>();
  EXPECT_FALSE(rx.try_receive());
  EXPECT_TRUE(std::move(tx).send(3));
  std::optional<Reply<int>> r = rx.try_receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), 3);
}

TEST_F(ReplyTest, SenderSeesTheReceiverGone) {
  auto [tx, rx] = reply_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
}

}  // namespace
}  // namespace rt
