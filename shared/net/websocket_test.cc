#include "shared/net/websocket.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "shared/runtime/task.h"
#include "shared/runtime/threads.h"

namespace qnet {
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
  rt::Runtime runtime(1);
  auto before = std::chrono::steady_clock::now();
  auto connected = rt::block_on(runtime.executor(), async_connect(url, limits));
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text, "The socket was closed due to a timeout");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace qnet
