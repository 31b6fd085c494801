#include "bench/faulty_gateway.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace phone_rig {

namespace {

namespace http = boost::beast::http;
using Socket = boost::asio::ip::tcp::socket;

bool put(Socket& socket, std::string_view text) {
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

// One part of a chunked body.
std::string part(std::string_view text) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + std::string(text) + "\r\n";
}

std::string with_length(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

constexpr std::string_view kChunkedHead = "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
constexpr std::string_view kLastPart = "0\r\n\r\n";

// Whether the desktop has closed the connection (or it failed), without waiting.
bool closed_by_desktop(Socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

FaultyGateway::FaultyGateway(std::string token, std::size_t endless_bytes)
    : endless_bytes_(endless_bytes),
      acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
      token_(std::move(token)),
      accepting_([this] { accept_all(); }) {}

FaultyGateway::~FaultyGateway() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  changed_.notify_all();
  boost::system::error_code ignored;
  Socket(io_).connect(acceptor_.local_endpoint(), ignored);  // wakes the accept
  accepting_.join();
  acceptor_.close(ignored);
  for (auto& socket : sockets_) socket->shutdown(Socket::shutdown_both, ignored);
  for (auto& t : serving_) t.join();
}

void FaultyGateway::set_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FaultyGateway::meta(std::string body) {
  std::lock_guard lock(mu_);
  meta_ = std::make_shared<const std::string>(std::move(body));
}

void FaultyGateway::hold(bool on) {
  {
    std::lock_guard lock(mu_);
    holding_ = on;
    if (!on) ++releases_;
  }
  changed_.notify_all();
}

void FaultyGateway::accept_all() {
  for (;;) {
    auto socket = std::make_shared<Socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    std::lock_guard lock(mu_);
    if (ec || ending_) return;
    sockets_.push_back(socket);
    serving_.emplace_back([this, socket] { serve(*socket); });
  }
}

void FaultyGateway::serve(Socket& socket) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 31);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return;
  const http::request<http::string_body>& request = parser.get();
  const std::string_view body = request.body();
  const std::string line = std::string(request.method_string()) + " " + std::string(request.target());
  std::unique_lock lock(mu_);
  if (body.substr(0, 512).find("hold") != std::string_view::npos) {
    ++held_;
    largest_held_ = std::max(largest_held_.load(), body.size());
    const int releases = releases_;
    changed_.wait(lock, [&] { return ending_ || !holding_ || releases_ != releases; });
  }
  if (ending_) return;
  if (request[http::field::authorization] != "Bearer " + token_) {
    lock.unlock();
    ++unauthorized_;
    (void)put(socket, with_length("401 Unauthorized", "{\"error\":\"unauthorized\"}"));
  } else if (line == "GET /v1/meta") {
    const bool chunked = metas_++ % 2 == 1;
    std::shared_ptr<const std::string> meta = meta_;
    lock.unlock();
    if (!chunked) {
      (void)put(socket, with_length("200 OK", *meta));
    } else if (put(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(kChunkedHead))) {
      bool ok = true;
      for (std::size_t at = 0; ok && at < meta->size(); at += 65536)
        ok = put(socket, part(std::string_view(*meta).substr(at, 65536)));
      if (ok) (void)put(socket, kLastPart);
    }
  } else if (line == "POST /v1/chat/attach" || line == "POST /v1/chat/stream") {
    lock.unlock();
    if (!put(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + std::string(kChunkedHead))) return;
    if (line == "POST /v1/chat/stream") (void)put(socket, part("data: {\"n\":1}\n\n") + std::string(kLastPart));
    else stream(socket, body.find("endless") != std::string_view::npos);
  } else {
    lock.unlock();
    if (line == "POST /v1/chat/transcribe")
      (void)put(socket, with_length("200 OK", "{\"text\":\"a voice note of " + std::to_string(body.size()) + " bytes\"}"));
    else if (line == "POST /v1/chat/say" || line == "POST /v1/chat/cancel")
      (void)put(socket, with_length("200 OK", "{}"));
    else
      (void)put(socket, with_length("404 Not Found", "{}"));
  }
  socket.shutdown(Socket::shutdown_send, ec);
}

void FaultyGateway::stream(Socket& socket, bool endless) {
  if (endless) {
    const std::string piece = part(std::string(std::size_t{1} << 20, 'x'));
    bool ok = put(socket, part("data: \""));
    for (std::size_t sent = 0; ok && sent < endless_bytes_; sent += std::size_t{1} << 20) ok = put(socket, piece);
    if (ok) (void)put(socket, kLastPart);
    return;
  }
  std::unique_lock lock(mu_);
  while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ending_; }))
    if (closed_by_desktop(socket)) return;
}

}  // namespace phone_rig
