// The program's websocket client: one connector for ws:// and wss:// URLs, and a socket whose reads,
// writes and close may be awaited from any task (each operation hops onto the socket's own strand and back,
// except for a task running on that strand itself).
// One read and one write (or close) may be pending at once. Used by the link task and its stream sockets,
// the DevTools client, the relay task, phone sessions and the live bridge. wss:// servers are checked against
// the system's trusted certificates and their name. Opening and closing have the time limits the caller gives
// (each module passes its own from the timings record).
//
//   auto opened = co_await net::async_connect(url, runtime::timings().cdp.socket);
//   if (!opened) ...;  // opened.error().text says why
//   net::Frame f = co_await (*opened)->async_read();
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/kit/result.h"
#include "base/runtime/timings.h"

namespace net {

// The limits of each opening step (resolve, connect, handshake) and of the closing handshake.
using Limits = runtime::SocketTimings;

enum class FrameKind {
  text,
  binary,
  close,  // the peer sent a Close frame
  error,  // the connection failed or ended without a Close frame
};

struct Frame {
  FrameKind kind = FrameKind::error;
  std::string data = {};  // the message; for an error, its description; for a Close, see below
  // For a Close: the peer's close code and reason as "{code} {reason}" (just the code when the reason is
  // empty), or "None" when the frame carried no code.
  // For an error: true when the connection simply ended (end of the stream, no Close frame).
  bool ended = false;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message; pings are answered and pongs skipped underneath.
  virtual boost::asio::awaitable<Frame> async_read() = 0;
  // Sends `data` as one text or binary message; false when that failed.
  virtual boost::asio::awaitable<bool> async_write(std::string data, bool binary) = 0;
  // The same for bytes the caller keeps unchanged until the write is over: sent from where they are, without a
  // copy (the default copies them into async_write).
  virtual boost::asio::awaitable<bool> async_write_bytes(std::span<const std::uint8_t> data, bool binary);
  // Sends a Close frame without code or reason and waits for the peer's, at most the close limit the
  // socket was opened with; failures are ignored.
  virtual boost::asio::awaitable<void> async_close() = 0;
  // Turns TCP no-delay on; failures are ignored.
  virtual void no_delay() = 0;
  // Fixes the socket's send buffer at `bytes` (the system otherwise grows it to megabytes); failures are
  // ignored. Tests use a small one so that a peer that stops reading holds up the writer after little data.
  virtual void send_buffer(int /*bytes*/) {}
  // Lets messages of up to `bytes` in (16 MiB unless set); a longer one fails the read and ends the connection
  // before its payload is read. Set while no read is pending; it holds for the reads that follow.
  virtual void read_limit(std::uint64_t /*bytes*/) {}
  // The strand the socket's operations run on. A task spawned on it (runtime::TaskGroup::spawn_on) awaits reads and
  // writes in place, without the hand-off to the strand and back; cancelling such a task cancels its pending
  // operation itself, which ends the websocket. Empty for a socket without a strand of its own.
  virtual boost::asio::any_io_executor executor() { return {}; }
};

// Where a new socket runs its operations. `own_strand`: on a strand made for it. `callers_strand`: on the strand
// of the task that opens it (a strand of its own when the caller runs on none), so that this task's reads and
// writes run in place, with no hand-off to another thread and back; other tasks' operations still hop onto that
// strand. For a socket that the opening task uses throughout.
enum class Placement { own_strand, callers_strand };

// Opens the websocket at `url` (ws:// or wss://, with its path and query as given): the host name lookup,
// the TCP connection, the TLS handshake and the websocket upgrade, each within its limit in `limits`. Errors
// are the client's own description of the failure.
boost::asio::awaitable<kit::Result<std::shared_ptr<WebSocket>>> async_connect(
    std::string url, Limits limits, Placement placement = Placement::own_strand);

// The URL pieces async_connect needs.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path_and_query;
};
kit::Result<Target> parse_url(const std::string& url);

}  // namespace net
