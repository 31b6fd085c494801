#include "base/net/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime/task.h"
#include "base/runtime/threads.h"

namespace net {
namespace {
using namespace std::chrono_literals;

// A listener that never accepts: the system completes the TCP connection, and nobody ever answers the
// websocket upgrade.
TEST(WebsocketClient, TheUpgradeEndsWithinTheHandshakeLimit) {
  Limits limits;
  limits.handshake = 100ms;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/link";
  runtime::Runtime runtime(1);
  auto before = std::chrono::steady_clock::now();
  auto connected = runtime::block_on(runtime.executor(), async_connect(url, limits));
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text, "The socket was closed due to a timeout");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

// A websocket server on a thread of its own: takes `count` connections one after another and reads each until the
// client's Close, which it answers; it answers each message with the same message meanwhile.
class CloseAnswerer {
 public:
  explicit CloseAnswerer(int count) : thread_([this, count] { serve(count); }) {}
  ~CloseAnswerer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // Waits for the last connection's end: true when it ended with the client's Close.
  bool closed() {
    thread_.join();
    return closed_;
  }

 private:
  void serve(int count) {
    for (int i = 0; i < count; ++i) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      while (!ec) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) break;
        ws.binary(ws.got_binary());
        ws.write(buffer.data(), ec);
      }
      closed_ = ec == boost::beast::websocket::error::closed;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  bool closed_ = false;
  std::thread thread_;
};

// The handlers a closed socket leaves behind (its closing handshake's cancelled timer) may still run on a worker
// while the owner lets the socket go on another thread; the two must not race over the socket's executor.
TEST(WebsocketClient, AClosedSocketMayBeLetGoOnAnyThread) {
  constexpr int kRounds = 100;
  CloseAnswerer server(kRounds);
  runtime::Runtime runtime(4);
  for (int i = 0; i < kRounds; ++i) {
    auto connected = runtime::block_on(runtime.executor(), async_connect(server.url(), Limits{}));
    ASSERT_TRUE(connected) << connected.error().text;
    std::shared_ptr<WebSocket> socket = std::move(*connected);
    runtime::block_on(runtime.executor(), socket->async_close());
    socket.reset();
  }
}

runtime::Awaitable<std::shared_ptr<WebSocket>> open_and_echo(std::string url, std::string* echoed) {
  auto connected = co_await async_connect(std::move(url), Limits{}, Placement::callers_strand);
  if (!connected) co_return nullptr;
  std::shared_ptr<WebSocket> socket = std::move(*connected);
  std::string ping = "ping-1";  // named first: g++ 12 mishandles temporaries inside co_await
  if (!co_await socket->async_write(std::move(ping), true)) co_return nullptr;
  Frame frame = co_await socket->async_read();
  *echoed = frame.data;
  co_return socket;
}

// A socket placed on the strand of the task that opens it serves that task's own reads and writes, and still
// serves another task (here the test's own, on a strand of its own) afterwards.
TEST(WebsocketClient, ASocketOnTheOpenersStrandServesItAndOtherTasks) {
  runtime::Runtime runtime(4);
  CloseAnswerer server(1);
  std::string echoed;
  std::shared_ptr<WebSocket> socket = runtime::block_on(runtime.executor(), open_and_echo(server.url(), &echoed));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(echoed, "ping-1");
  EXPECT_TRUE(runtime::block_on(runtime.executor(), socket->async_write("ping-2", false)));
  Frame again = runtime::block_on(runtime.executor(), socket->async_read());
  EXPECT_EQ(again.kind, FrameKind::text);
  EXPECT_EQ(again.data, "ping-2");
  runtime::block_on(runtime.executor(), socket->async_close());
  socket.reset();
  EXPECT_TRUE(server.closed());
}

// Bytes written from the caller's buffer go out as one message of their kind, also one far larger than the
// socket's write buffer, and come back whole.
TEST(WebsocketClient, BytesAreSentFromWhereTheyAreAndReadWhole) {
  runtime::Runtime runtime(2);
  CloseAnswerer server(1);
  auto opened = runtime::block_on(runtime.executor(), async_connect(server.url(), Limits{}));
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<WebSocket> socket = *opened;
  struct Case {
    std::size_t size;
    bool binary;
  } cases[] = {{0, true}, {5, false}, {65535, true}, {200001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    std::vector<std::uint8_t> bytes(c.size);
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    EXPECT_TRUE(runtime::block_on(runtime.executor(), socket->async_write_bytes(bytes, c.binary)));
    Frame echo = runtime::block_on(runtime.executor(), socket->async_read());
    EXPECT_EQ(echo.kind, c.binary ? FrameKind::binary : FrameKind::text);
    EXPECT_EQ(echo.data, std::string(bytes.begin(), bytes.end()));
  }
  runtime::block_on(runtime.executor(), socket->async_close());
  socket.reset();
  EXPECT_TRUE(server.closed());
}

}  // namespace
}  // namespace net
