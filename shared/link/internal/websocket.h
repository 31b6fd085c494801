// The websocket client of the link: one connector for ws:// and wss:// URLs, and a socket whose reads,
// writes and close may be awaited from any task (each operation hops onto the socket's own strand).
// One read and one write (or close) may be pending at once. Used by the link task, the stream sockets
// and the relay. wss:// servers are checked against the system's trusted certificates and their name.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/kit/result.h"

namespace gateway_link::internal {

enum class FrameKind {
  text,
  binary,
  close,  // the peer sent a Close frame
  error,  // the connection failed or ended without a Close frame
};

struct Frame {
  FrameKind kind = FrameKind::error;
  std::string data = {};
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message; pings are answered and pongs skipped underneath.
  virtual boost::asio::awaitable<Frame> async_read() = 0;
  // Sends `data` as one text or binary message; false when that failed.
  virtual boost::asio::awaitable<bool> async_write(std::string data, bool binary) = 0;
  // Sends a Close frame without code or reason and waits briefly for the peer's; failures are ignored.
  virtual boost::asio::awaitable<void> async_close() = 0;
  // Turns TCP no-delay on; failures are ignored.
  virtual void no_delay() = 0;
};

// Opens the websocket at `url` (ws:// or wss://, with its path and query as given). Errors are the
// client's own description of the failure.
boost::asio::awaitable<kit::Result<std::shared_ptr<WebSocket>>> async_connect(std::string url);

// The URL pieces async_connect needs.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path_and_query;
};
kit::Result<Target> parse_url(const std::string& url);

// The TLS half of async_connect, kept in its own source file.
boost::asio::awaitable<kit::Result<std::shared_ptr<WebSocket>>> async_connect_tls(Target target);

}  // namespace gateway_link::internal
