// The stand-in gateway's link side: `/v1/link` (authenticate with the credential and `runs`, then `linked`,
// `renew`, `open` with tickets, `refused` back) and `/v1/link/stream` (tool calls and TCP relays), with the
// handles tests and the chat page use to script it: drop the link, refuse the credential, ask for renewal,
// open calls and relays. Runs on the stand-in's one io_context thread. The blocking methods (the `*_now`
// ones and snapshot) are for other threads only and wait for the io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "peers/gateway/bounds.h"

namespace standin {

namespace asio = boost::asio;
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One frame the stand-in sends on a stream socket.
struct StreamFrame {
  std::string data;
  bool text = false;
};

// How one call is sent: its frames, then an empty binary frame unless `end_marker` is false; with
// `close_after` the stand-in closes the socket after its frames and waits for no answer.
struct CallScript {
  std::vector<StreamFrame> frames;
  std::string ticket = {};  // empty: one of the stand-in's own
  bool end_marker = true;
  bool close_after = false;
};

struct RelayResult {
  std::optional<std::string> refused;  // the reason of a `refused` for this ticket
  std::string received;                // the bytes the desktop sent before its empty frame
  bool ended = false;                  // the desktop's empty end frame arrived
};

struct Snapshot {
  int open_links = 0;                           // accepted /v1/link connections open now
  int accepted = 0;                             // /v1/link connections accepted so far
  // Each of these the newest within the record limits, oldest first.
  std::vector<std::string> link_authentications;    // first texts on /v1/link, in order
  std::vector<std::string> stream_authentications;  // first texts on /v1/link/stream
  std::vector<std::string> stream_targets;          // request targets of /v1/link/stream
  std::vector<std::string> refused;                 // `refused` texts received on /v1/link
};

class LinkHub {
 public:
  // What is recorded for tests stays within `records` for each kind; a socket's messages before its
  // authentication within `first_message_bytes`.
  LinkHub(asio::io_context& io, std::string token, RecordLimits records, std::size_t first_message_bytes);
  LinkHub(const LinkHub&) = delete;
  LinkHub& operator=(const LinkHub&) = delete;

  // Serves an upgrade request to /v1/link or /v1/link/stream on `socket`. The time limit set on `socket` runs on
  // until the first message (the authentication) has been accepted, and no further; a refused socket is closed
  // within it.
  asio::awaitable<void> serve(boost::beast::tcp_stream socket, HttpRequest request);

  // On the io thread.
  const std::string& token() const { return token_; }
  void set_token(std::string token) { token_ = std::move(token); }
  void set_refuse(bool refuse) { refuse_ = refuse; }
  void drop();                     // a Close frame on every open link
  void send(const std::string& text);  // a text on every open link
  asio::awaitable<std::optional<std::string>> call(CallScript script, std::chrono::milliseconds limit);
  asio::awaitable<RelayResult> relay(std::string host, std::uint16_t port, std::vector<std::string> chunks,
                                    std::chrono::milliseconds limit);
  Snapshot snapshot() const;

  // From other threads.
  Snapshot snapshot_now();
  void set_token_now(std::string token);
  void set_refuse_now(bool refuse);
  void drop_now();
  void send_now(std::string text);
  // Runs the calls at once; the answers in the same order (none where no answer came within `limit`).
  std::vector<std::optional<std::string>> calls_now(std::vector<CallScript> scripts, std::chrono::milliseconds limit);
  RelayResult relay_now(std::string host, std::uint16_t port, std::vector<std::string> chunks,
                        std::chrono::milliseconds limit);

 private:
  struct Link;
  struct Pending;
  asio::awaitable<void> serve_link(std::shared_ptr<WsStream> ws);
  asio::awaitable<void> serve_stream(std::shared_ptr<WsStream> ws, std::string ticket);
  // Sends `open_text` on the first open link and waits for `ticket`; none when no link is open.
  std::shared_ptr<Pending> open(const std::string& open_text, const std::string& ticket);
  template <class F>
  auto on_io(F f) -> decltype(f());

  asio::io_context& io_;
  std::string token_;
  bool refuse_ = false;
  std::uint64_t next_ticket_ = 1;
  std::vector<std::shared_ptr<Link>> links_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  const std::size_t first_message_bytes_;
  Snapshot state_;  // its counts; the records below fill its lists
  Records<std::string> link_authentications_, stream_authentications_, stream_targets_, refused_;
};

}  // namespace standin
