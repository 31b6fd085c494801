#include "shared/remote/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "handshake/noise.h"
#include "base/runtime/queue.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace remote {
namespace {

using net::Frame;
using net::FrameKind;

// A phone's socket seen from the computer: records the Binary frames written, fails the write numbered
// `fail_at` (from 0) and every later one, and, while `gated`, lets a write through only for each permit.
class FakeSocket final : public WebSocket {
 public:
  FakeSocket() {
    auto [tx, rx] = runtime::unbounded_queue<int>();
    permits_tx_.emplace(std::move(tx));
    permits_rx_.emplace(std::move(rx));
  }
  boost::asio::awaitable<Frame> async_read() override { co_return Frame{FrameKind::close}; }
  boost::asio::awaitable<bool> async_write(std::string data, bool binary) override {
    ++attempts;
    if (gated) (void)co_await permits_rx_->receive();
    std::lock_guard lk(m_);
    if (writes_++ >= fail_at) co_return false;
    frames_.push_back({binary, std::move(data)});
    co_return true;
  }
  boost::asio::awaitable<void> async_close() override {
    std::lock_guard lk(m_);
    ++closes_;
    co_return;
  }
  void no_delay() override {}

  void permit(int n) {
    for (int i = 0; i < n; ++i) (void)permits_tx_->send(1);
  }
  std::vector<std::pair<bool, std::string>> frames() {
    std::lock_guard lk(m_);
    return frames_;
  }
  int closes() {
    std::lock_guard lk(m_);
    return closes_;
  }

  std::atomic<int> attempts{0};  // writes started
  std::size_t fail_at = SIZE_MAX;
  bool gated = false;

 private:
  std::mutex m_;
  std::size_t writes_ = 0;
  int closes_ = 0;
  std::vector<std::pair<bool, std::string>> frames_;
  std::optional<runtime::QueueSender<int>> permits_tx_;
  std::optional<runtime::QueueReceiver<int>> permits_rx_;
};

struct Ciphers {
  handshake::SessionCipher computer;
  handshake::SessionCipher phone;
};

Ciphers cipher_pair() {
  handshake::Key si{}, sr{};
  si.fill(1);
  sr.fill(2);
  auto i = handshake::NoiseHandshake::start({handshake::NoiseRole::Initiator, {}, si, std::nullopt});
  auto r = handshake::NoiseHandshake::start({handshake::NoiseRole::Responder, {}, sr, std::nullopt});
  EXPECT_TRUE(r->read_message(*i->write_message({})));
  EXPECT_TRUE(i->read_message(*r->write_message({})));
  EXPECT_TRUE(r->read_message(*i->write_message({})));
  return Ciphers{handshake::SessionCipher(*std::move(*r).into_transport()),
                 handshake::SessionCipher(*std::move(*i).into_transport())};
}

// Opens every frame with the phone's cipher; the texts of the complete messages, in order.
std::vector<std::string> open_all(handshake::SessionCipher& phone, const std::vector<std::pair<bool, std::string>>& frames) {
  std::vector<std::string> out;
  for (const auto& [binary, data] : frames) {
    EXPECT_TRUE(binary);
    auto opened = handshake::open(phone, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    EXPECT_TRUE(opened) << (opened ? "" : handshake::describe_error(opened.error()));
    if (opened && *opened) out.emplace_back((*opened)->begin(), (*opened)->end());
  }
  return out;
}

std::string big_reason(std::size_t n) { return std::string(n, 'x'); }

// A reason whose JSON text is just over one sealed message: each control character is written as six
// ("\u0001"), so the message is built from a sixth of the bytes (lean under the sanitizers).
ToPhone too_large_to_seal() { return to_phone::Refused{std::string(handshake::kMaxSealedMessage / 6 + 1, '\x01')}; }

class WriterTest : public runtime::testing::RuntimeTest {
 protected:
  // What the writer queue holds of `message`: its compact JSON text.
  static std::string text(const ToPhone& message) { return to_phone_json(message); }
};

TEST_F(WriterTest, SendSealsOneMessageOntoTheSocket) {
  auto c = cipher_pair();
  FakeSocket socket;
  auto r = run(send(socket, c.computer, to_phone::Ready{}));
  ASSERT_TRUE(r);
  EXPECT_EQ(open_all(c.phone, socket.frames()), std::vector<std::string>{R"({"t":"ready"})"});
}

TEST_F(WriterTest, SendStopsAtTheFirstFailedFrame) {
  auto c = cipher_pair();
  FakeSocket socket;
  socket.fail_at = 1;  // a message of three parts: the first goes, the second fails, the third is never tried
  auto r = run(send(socket, c.computer, to_phone::Refused{big_reason(2 * handshake::kMaxPartData)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), kSendFailed);
  EXPECT_EQ(socket.frames().size(), 1u);
}

TEST_F(WriterTest, SendRefusesAMessageTooLargeToSeal) {
  auto c = cipher_pair();
  FakeSocket socket;
  auto r = run(send(socket, c.computer, too_large_to_seal()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "a message larger than one sealed message can carry");
  EXPECT_TRUE(socket.frames().empty());
}

// The writer continues the cipher that admission used, sends queued messages in order, and closes the
// socket once every sender is gone.
TEST_F(WriterTest, WriterContinuesAfterAdmissionAndClosesWhenTheSendersAreGone) {
  auto c = cipher_pair();
  auto socket = std::make_shared<FakeSocket>();
  ASSERT_TRUE(run(send(*socket, c.computer, to_phone::Ready{})));
  auto shared = std::make_shared<SharedCipher>(std::move(c.computer));
  auto [tx, rx] = writer_queue();
  ASSERT_TRUE(tx.try_send(text(to_phone::Failed{1, "a"})));
  ASSERT_TRUE(tx.try_send(text(to_phone::Refused{big_reason(2 * handshake::kMaxPartData)})));
  ASSERT_TRUE(tx.try_send(text(to_phone::Done{2, 200, std::nullopt})));
  tx.release();
  run(writer(socket, shared, std::move(rx)));
  auto texts = open_all(c.phone, socket->frames());
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], R"({"t":"ready"})");
  EXPECT_EQ(texts[1], R"({"t":"failed","id":1,"reason":"a"})");
  EXPECT_EQ(texts[2].size(), 2 * handshake::kMaxPartData + 27);
  EXPECT_EQ(texts[3], R"({"t":"done","id":2,"status":200})");
  EXPECT_EQ(socket->closes(), 1);
}

TEST_F(WriterTest, AMessageThatCannotBeSealedIsLoggedAndTheNextIsSent) {
  auto c = cipher_pair();
  auto socket = std::make_shared<FakeSocket>();
  auto shared = std::make_shared<SharedCipher>(std::move(c.computer));
  auto [tx, rx] = writer_queue(SIZE_MAX);  // the text too large to seal leaves no room in the usual bound
  ASSERT_TRUE(tx.try_send(text(too_large_to_seal())));
  ASSERT_TRUE(tx.try_send(text(to_phone::Ready{})));
  tx.release();
  ::testing::internal::CaptureStderr();
  run(writer(socket, shared, std::move(rx)));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("remote: a message could not be sealed: a message larger than one sealed message can carry\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(open_all(c.phone, socket->frames()), std::vector<std::string>{R"({"t":"ready"})"});
}

// A socket failing in the middle of a message of three parts ends the writer: no more parts, no Close frame,
// and the queue refuses every later message.
TEST_F(WriterTest, AFailedFrameEndsTheWriterAndClosesTheQueue) {
  auto c = cipher_pair();
  auto socket = std::make_shared<FakeSocket>();
  socket->fail_at = 1;
  auto shared = std::make_shared<SharedCipher>(std::move(c.computer));
  auto [tx, rx] = writer_queue();
  ASSERT_TRUE(tx.try_send(text(to_phone::Refused{big_reason(2 * handshake::kMaxPartData)})));
  ASSERT_TRUE(tx.try_send(text(to_phone::Ready{})));
  run(writer(socket, shared, std::move(rx)));  // ends although a sender is still there
  EXPECT_EQ(socket->frames().size(), 1u);
  EXPECT_EQ(socket->closes(), 0);
  const ToPhone late = to_phone::Ready{};
  EXPECT_FALSE(run(tell(tx, late)));
  run(send_failed(tx, 3, "dropped without a word"));
}

// A phone that stops reading: the writer is stuck on a frame, the queue fills at 256, a forwarder's next
// message waits for room, and a refusal task does not hold up its starter.
TEST_F(WriterTest, AFullQueueMakesSendersWaitUntilTheWriterTakesOne) {
  auto c = cipher_pair();
  auto socket = std::make_shared<FakeSocket>();
  socket->gated = true;
  auto shared = std::make_shared<SharedCipher>(std::move(c.computer));
  auto queue = writer_queue();
  auto& tx = queue.first;
  auto& rx = queue.second;
  auto writer_task = runtime::spawn(ex(), writer(socket, shared, std::move(rx)));
  ASSERT_TRUE(tx.try_send(text(to_phone::Ready{})));  // taken by the writer, which then waits on the socket
  ASSERT_TRUE(runtime::testing::eventually([&] { return socket->attempts == 1; }));
  for (std::size_t i = 0; i < kWriterQueueCapacity; ++i) ASSERT_TRUE(tx.try_send(text(to_phone::Failed{i, "fill"})));
  EXPECT_FALSE(tx.try_send(text(to_phone::Ready{})));
  auto waiting = runtime::spawn(ex(), [](WriterSender q) -> runtime::Awaitable<bool> {
    ToPhone done = to_phone::Done{999, 200, std::nullopt};
    co_return co_await tell(q, done);
  }(tx));
  ASSERT_TRUE(runtime::testing::eventually([&] { return tx.waiting() == 1; }));
  runtime::spawn_detached(ex(), send_failed(tx, 1000, "refused"));
  ASSERT_TRUE(runtime::testing::eventually([&] { return tx.waiting() == 2; }));
  socket->permit(1);  // the first frame goes out: the writer takes the next message and makes room
  auto sent = run(waiting.join());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  tx.release();
  socket->permit(1000);
  ASSERT_TRUE(run(writer_task.join()));
  auto texts = open_all(c.phone, socket->frames());
  ASSERT_EQ(texts.size(), kWriterQueueCapacity + 3);
  EXPECT_EQ(texts[kWriterQueueCapacity + 1], R"({"t":"done","id":999,"status":200})");
  EXPECT_EQ(texts[kWriterQueueCapacity + 2], R"({"t":"failed","id":1000,"reason":"refused"})");
}

// The text of a `failed` message, `bytes` long.
std::string failed_of_size(std::uint64_t id, std::size_t bytes) {
  const std::size_t bare = to_phone_json(to_phone::Failed{id, ""}).size();
  return to_phone_json(to_phone::Failed{id, std::string(bytes - bare, 'r')});
}

// The writer queue is bounded by the bytes of its messages' text as well, the message the writer is sending
// included until it is sent: with the writer stuck on a phone that does not read, its message in hand and a message
// queued that leave `room` bytes, one of one byte under, at, or one byte over `room`; the last waits, the queue's
// bytes never passing the bound, and goes in once the phone has read the message in hand. A message larger than the
// bound waits until the queue is empty and the writer has sent the one in hand too, then goes alone.
TEST_F(WriterTest, MessagesPastTheQueuesBytesWaitUntilThePhoneReads) {
  constexpr std::size_t kBound = 4096;
  constexpr std::size_t kRoom = 100;
  const std::size_t ready = text(to_phone::Ready{}).size();  // the message in the writer's hands
  const std::size_t held = kBound - kRoom - ready;
  struct Case {
    const char* name;
    std::size_t held;     // the JSON text of the message queued first
    std::size_t message;  // and of the next
    int reads;            // the messages the phone reads before the next one goes in
    std::size_t after;    // the queue's bytes then, the message in hand included
  } cases[] = {
      {"one under", held, kRoom - 1, 0, ready + held + kRoom - 1},
      {"at", held, kRoom, 0, ready + held + kRoom},
      {"one over", held, kRoom + 1, 1, held + kRoom + 1},
      {"larger than the bound", 50, kBound + 1, 2, kBound + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ciphers = cipher_pair();
    auto socket = std::make_shared<FakeSocket>();
    socket->gated = true;
    auto shared = std::make_shared<SharedCipher>(std::move(ciphers.computer));
    auto queue = writer_queue(kBound);
    auto& tx = queue.first;
    auto writer_task = runtime::spawn(ex(), writer(socket, shared, std::move(queue.second)));
    ASSERT_TRUE(tx.try_send(text(to_phone::Ready{})));  // taken by the writer, which then waits on the socket
    ASSERT_TRUE(runtime::testing::eventually([&] { return socket->attempts == 1; }));
    ASSERT_TRUE(tx.try_send(failed_of_size(1, c.held)));
    EXPECT_EQ(tx.bytes(), ready + c.held);
    auto sending = runtime::spawn(ex(), [](WriterSender q, std::string m) -> runtime::Awaitable<bool> {
      co_return co_await q.send(std::move(m));
    }(tx, failed_of_size(2, c.message)));
    for (int read = 1; read <= c.reads; ++read) {
      ASSERT_TRUE(runtime::testing::eventually([&] { return tx.waiting() == 1; }));
      EXPECT_LE(tx.bytes(), kBound);
      socket->permit(1);  // the phone reads the message in hand: the writer takes the next
      ASSERT_TRUE(runtime::testing::eventually([&] { return socket->attempts == read + 1 || tx.waiting() == 0; }));
    }
    auto sent = run(sending.join());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(tx.bytes(), c.after);
    EXPECT_LE(tx.bytes(), std::max(kBound, c.message));
    tx.release();
    socket->permit(1000);
    ASSERT_TRUE(run(writer_task.join()));
    auto texts = open_all(ciphers.phone, socket->frames());
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1].size(), c.held);
    EXPECT_EQ(texts[2].size(), c.message);
  }
}

}  // namespace
}  // namespace remote
