// A gateway for the slow-request cases of the phone sessions' tests and benchmark, on a free loopback port: it
// answers
//   POST /v1/chat/attach      a stream of events, one "data: {"n":N}" each time event() is called, until it goes;
//   POST /v1/chat/transcribe  nothing until released (release(), release_one()) once the whole voice note has been
//                             read, then 200 {"place":N,"text":…}, N its place in the order the notes were held;
//   POST /v1/chat/history     200 with the large answer set by large_answer(), written a part per large_piece();
//   POST /v1/chat/cancel      200 {} at once, counted;
//   GET  /v1/meta             200 with `meta_bytes` of JSON (one string) and a Content-Length;
//   GET  /v1/chat/chats       200 with {"chats":[…]} sent chunked, with no Content-Length;
//   GET  /v1/setup            200 {"setup":true} with a Content-Length;
// and 404 to anything else. It checks no credential: only the test that made it knows its port. Each connection is
// served on a thread of its own; the gateway ends its answers and joins them when it goes.
// Thread safety: every public function from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace remote::testing {

class SlowGateway {
 public:
  explicit SlowGateway(std::size_t meta_bytes) : meta_("\"" + std::string(meta_bytes, 'm') + "\"") {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~SlowGateway() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    changed_.notify_all();
    boost::system::error_code ignored;
    {
      Socket wake(io_);  // the accepting thread waits in accept(), which a close would not end
      wake.connect(acceptor_.local_endpoint(), ignored);
      accepting_.join();
    }
    acceptor_.close(ignored);
    std::vector<std::shared_ptr<Socket>> sockets;
    std::vector<std::thread> serving;
    {
      std::lock_guard lock(mu_);
      sockets.swap(sockets_);
      serving.swap(serving_);
    }
    for (auto& socket : sockets) socket->shutdown(Socket::shutdown_both, ignored);
    for (auto& t : serving) t.join();
  }
  SlowGateway(const SlowGateway&) = delete;
  SlowGateway& operator=(const SlowGateway&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // One more event on every open stream.
  void event() {
    {
      std::lock_guard lock(mu_);
      ++events_;
    }
    changed_.notify_all();
  }
  // Lets every held transcription answer, now and from now on.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Lets one more transcription answer: the one held longest of those still waiting. Held notes are taken in the
  // order they were read whole, so a call made while none waits lets the next one answer once it has been read.
  void release_one() {
    {
      std::lock_guard lock(mu_);
      ++released_one_;
    }
    changed_.notify_all();
  }
  // What POST /v1/chat/history answers from now on: 200 with one JSON string of `bytes` bytes in all, its two
  // quotation marks included (2 at the least), with a Content-Length or sent `chunked`. The head goes at once; the
  // body follows in `pieces` parts of bytes / pieces each (the last one takes the rest), each written once
  // large_piece() lets it (one chunk each when chunked). With `pieces` 0 the whole answer goes at once, as it does
  // until this is called (a string of 100 bytes).
  void large_answer(std::size_t bytes, bool chunked, int pieces) {
    std::lock_guard lock(mu_);
    large_bytes_ = bytes < 2 ? 2 : bytes;
    large_chunked_ = chunked;
    large_pieces_ = pieces < 0 ? 0 : pieces;
  }
  // Lets every large answer being written write one more part. An answer counts the calls made from just before
  // its head went out, which large_answers_started() counts: a caller that has seen it grow loses no call.
  void large_piece() {
    {
      std::lock_guard lock(mu_);
      ++large_calls_;
    }
    changed_.notify_all();
  }
  // Voice notes read whole and held (released ones included), streams the desktop has closed, cancels asked for,
  // large answers whose head has gone, and the parts of large answers written (all of them together).
  int transcriptions_held() const { return held_; }
  int streams_closed() const { return streams_closed_; }
  int cancels() const { return cancels_; }
  int large_answers_started() const { return large_started_; }
  int large_pieces_written() const { return large_written_; }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void accept_all() {
    for (;;) {
      auto socket = std::make_shared<Socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      if (ending_) return;
      sockets_.push_back(socket);
      serving_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  // Whether the other end has closed the connection (or it failed), without waiting.
  static bool closed_by_peer(Socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  static bool write(Socket& socket, std::string_view text) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(text), ec);
    return !ec;
  }
  static std::string chunk(std::string_view text) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    std::string out = size;
    out += text;
    out += "\r\n";
    return out;
  }
  static std::string answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  void serve(Socket& socket) {
    std::string head;
    boost::system::error_code ec;
    std::size_t end = boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    std::string body = head.substr(end);
    head.resize(end);
    const std::string line = head.substr(0, head.find("\r\n"));
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      static constexpr char kLength[] = "\r\ncontent-length:";
      std::string name = head.substr(at, sizeof kLength - 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == kLength) length = std::stoul(head.substr(at + sizeof kLength - 1));
    }
    if (body.size() < length) {
      std::size_t had = body.size();
      body.resize(length);
      boost::asio::read(socket, boost::asio::buffer(body.data() + had, length - had), ec);
      if (ec) return;
    }
    auto is = [&](const char* request) { return line.rfind(std::string(request) + " ", 0) == 0; };
    if (is("POST /v1/chat/attach")) {
      // Every event asked for once the head is out is sent: counted from before the head, as a caller that sees
      // the stream open and calls event() may get there before this thread looks again.
      std::unique_lock lock(mu_);
      int sent = events_;
      lock.unlock();
      if (!write(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return;
      lock.lock();
      for (;;) {
        // Woken by an event, or every 20 ms to see whether the desktop has closed the stream.
        changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return ending_ || events_ > sent; });
        if (ending_) break;
        if (closed_by_peer(socket)) {
          ++streams_closed_;
          return;
        }
        if (events_ == sent) continue;
        const int n = ++sent;
        lock.unlock();
        bool ok = write(socket, chunk("data: {\"n\":" + std::to_string(n) + "}\n\n"));
        lock.lock();
        if (!ok) {
          ++streams_closed_;
          return;
        }
      }
      lock.unlock();
      (void)write(socket, "0\r\n\r\n");
    } else if (is("POST /v1/chat/transcribe")) {
      std::unique_lock lock(mu_);
      const int place = ++held_;  // taken under the lock: release_one() lets them go in this order
      changed_.wait(lock, [&] { return ending_ || released_ || released_one_ >= place; });
      lock.unlock();
      (void)write(socket, answer("200 OK", "{\"place\":" + std::to_string(place) + ",\"text\":\"a voice note of " +
                                               std::to_string(body.size()) + " bytes\"}"));
    } else if (is("POST /v1/chat/history")) {
      if (!write_large(socket)) return;
    } else if (is("POST /v1/chat/cancel")) {
      ++cancels_;
      (void)write(socket, answer("200 OK", "{}"));
    } else if (is("GET /v1/setup")) {
      (void)write(socket, answer("200 OK", "{\"setup\":true}"));
    } else if (is("GET /v1/meta")) {
      (void)write(socket, answer("200 OK", meta_));
    } else if (is("GET /v1/chat/chats")) {
      (void)write(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              chunk("{\"chats\":[") + chunk("\"c1\",\"c2\"]}") + "0\r\n\r\n");
    } else {
      (void)write(socket, answer("404 Not Found", "{}"));
    }
    socket.shutdown(Socket::shutdown_send, ec);
  }

  // The large answer as large_answer() set it, written part by part as large_piece() lets it; false when the
  // gateway went or the connection failed before the end.
  bool write_large(Socket& socket) {
    std::unique_lock lock(mu_);
    const bool chunked = large_chunked_;
    const int pieces = large_pieces_;
    int allowed = large_calls_;  // before the head: a call made once the head is out counts
    const std::string body = "\"" + std::string(large_bytes_ - 2, 'h') + "\"";
    lock.unlock();
    ++large_started_;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                             (chunked ? std::string("Transfer-Encoding: chunked")
                                      : "Content-Length: " + std::to_string(body.size())) +
                             "\r\nConnection: close\r\n\r\n";
    if (pieces == 0) return write(socket, head + (chunked ? chunk(body) + "0\r\n\r\n" : body));
    if (!write(socket, head)) return false;
    const std::size_t part = body.size() / static_cast<std::size_t>(pieces);
    for (int i = 0; i < pieces; ++i) {
      lock.lock();
      changed_.wait(lock, [&] { return ending_ || large_calls_ > allowed; });
      if (ending_) return false;
      ++allowed;
      lock.unlock();
      std::string_view piece = std::string_view(body).substr(i * part, i + 1 < pieces ? part : std::string_view::npos);
      if (!(chunked ? write(socket, chunk(piece)) : write(socket, piece))) return false;
      ++large_written_;
    }
    return !chunked || write(socket, "0\r\n\r\n");
  }

  const std::string meta_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accepting_;
  std::atomic<int> held_{0};
  std::atomic<int> streams_closed_{0};
  std::atomic<int> cancels_{0};
  std::atomic<int> large_started_{0};
  std::atomic<int> large_written_{0};
  std::mutex mu_;  // guards what follows, and the increments of held_
  std::condition_variable changed_;
  int events_ = 0;
  bool released_ = false;
  int released_one_ = 0;  // transcriptions let go one by one, in the order they were held
  std::size_t large_bytes_ = 100;
  bool large_chunked_ = false;
  int large_pieces_ = 0;
  int large_calls_ = 0;  // calls of large_piece()
  bool ending_ = false;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> serving_;
};

}  // namespace remote::testing
