// A gateway that misbehaves as phone_bench's `bounds` rows need, on a free loopback port, each connection served on
// a thread of its own. It wants "Authorization: Bearer {token}" and answers 401 {"error":"unauthorized"} otherwise,
// judged once the request has been read (a held request's when it is let go). A request whose body says "hold" in
// its first 512 bytes (a voice note named so, a body with such a member) is held, unanswered, while holding is on (as
// it is from the start). It answers
//   POST /v1/chat/transcribe  200 {"text":"a voice note of N bytes"};
//   POST /v1/chat/say, POST /v1/chat/cancel   200 {};
//   POST /v1/chat/stream      a turn: one event, then the end;
//   POST /v1/chat/attach      a stream that stays open, with no events, until the desktop closes it; when the body
//                             says "endless": "data: " and then the text of one event that never ends, in parts of
//                             1 MiB up to `endless_bytes` in all, then the stream's end;
//   GET  /v1/meta             200 with the body set by meta(), with a Content-Length on the first answer and every
//                             other one, chunked (in parts of 64 KiB) on the rest;
// and 404 to anything else. The gateway ends its answers and joins their threads when it goes.
// Thread safety: every public function from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace phone_rig {

class FaultyGateway {
 public:
  FaultyGateway(std::string token, std::size_t endless_bytes);
  ~FaultyGateway();
  FaultyGateway(const FaultyGateway&) = delete;
  FaultyGateway& operator=(const FaultyGateway&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The only token taken from now on (requests held now are judged by it too).
  void set_token(std::string token);
  // The body of GET /v1/meta's answers from now on.
  void meta(std::string body);
  // Off: every held request goes on (even when holding is on again at once), and none is held until it is on
  // again.
  void hold(bool on);
  // Requests held so far (those let go included), the largest body among them, and 401s given.
  int held() const { return held_; }
  std::size_t largest_held() const { return largest_held_; }
  int unauthorized() const { return unauthorized_; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  void accept_all();
  void serve(Socket& socket);
  // The open stream of POST /v1/chat/attach: until the desktop closes it or the gateway goes; or the endless event.
  void stream(Socket& socket, bool endless);

  const std::size_t endless_bytes_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;  // listening from the start
  std::atomic<int> held_{0};
  std::atomic<std::size_t> largest_held_{0};
  std::atomic<int> unauthorized_{0};
  mutable std::mutex mu_;  // guards what follows, up to serving_
  std::condition_variable changed_;
  std::string token_;
  std::shared_ptr<const std::string> meta_ = std::make_shared<const std::string>("{\"meta\":true}");
  int metas_ = 0;  // GET /v1/meta answered
  bool holding_ = true;
  int releases_ = 0;  // times holding went off
  bool ending_ = false;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> serving_;
  std::thread accepting_;  // started last, once everything it touches is there
};

}  // namespace phone_rig
