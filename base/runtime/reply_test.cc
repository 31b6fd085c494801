#include "base/runtime/reply.h"

#include <chrono>
#include <string>

#include "base/runtime/task.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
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

TEST_F(ReplyTest, ReceiveUntilGivesTheAnswerOrNothingAtTheDeadline) {
  enum class How { before, while_parked, never };
  struct Case {
    const char* name;
    How how;
    std::chrono::milliseconds limit;
  } cases[] = {{"answered before the wait", How::before, 0ms},
               {"answered while parked", How::while_parked, 60s},
               {"deadline first", How::never, 20ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = reply_channel<std::string>();
    if (c.how == How::before) {
      EXPECT_TRUE(std::move(tx).send("early"));
    }
    auto waiting = spawn(ex(), rx.receive_until(Clock::now() + c.limit));
    if (c.how == How::while_parked) {
      std::this_thread::sleep_for(5ms);  // mostly answers a parked wait; either way the answer is taken
      EXPECT_TRUE(std::move(tx).send("late"));
    }
    kit::Result<std::optional<Reply<std::string>>> r = run(waiting.join());
    ASSERT_TRUE(r);
    if (c.how == How::never) {
      EXPECT_FALSE(*r);
      // The channel stays open: an answer after the deadline is kept for try_receive.
      EXPECT_TRUE(std::move(tx).send("after"));
      std::optional<Reply<std::string>> after = rx.try_receive();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->value(), "after");
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->value(), c.how == How::before ? "early" : "late");
  }
}

TEST_F(ReplyTest, ReceiveUntilEndsWhenCancelledAndTakesNothing) {
  auto [tx, rx] = reply_channel<int>();
  auto waiting = spawn(ex(), rx.receive_until(Clock::now() + 60s));
  waiting.cancel();
  kit::Result<std::optional<Reply<int>>> r = run(waiting.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "the task was cancelled");
  EXPECT_TRUE(std::move(tx).send(7));
  std::optional<Reply<int>> kept = rx.try_receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value(), 7);
}

}  // namespace
}  // namespace runtime
