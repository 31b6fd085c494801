#include "base/net/http.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/net/internal/connect.h"
#include "base/net/resolve.h"
#include "base/runtime/task.h"
#include "base/runtime/time.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// How much one read of the body may take in. Beast sizes each read from the room its buffer has, and the
// parser takes everything each time, so a buffer that starts empty would stay at 512-byte reads.
constexpr std::size_t kReadBytes = 65536;

struct HttpResponse::Impl {
  explicit Impl(tcp::socket socket) : stream(std::move(socket)) {
    parser.body_limit(boost::none);
    buffer.reserve(kReadBytes);
  }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  bool finished = false;
  std::string failure;  // a read failure still to be reported, after the bytes that came with it
  std::array<char, kReadBytes> chunk{};
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return impl_->parser.get().result_int(); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto& fields = impl_->parser.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

asio::awaitable<BodyPiece> HttpResponse::async_next_piece() {
  Impl& s = *impl_;
  for (;;) {
    if (!s.failure.empty()) {
      std::string failure = std::exchange(s.failure, {});
      co_return BodyPiece{BodyPiece::Kind::failed, std::move(failure)};
    }
    if (s.finished || s.parser.is_done()) {
      s.finished = true;
      co_return BodyPiece{BodyPiece::Kind::end, {}};
    }
    auto& body = s.parser.get().body();
    body.data = s.chunk.data();
    body.size = s.chunk.size();
    auto [ec, n] = co_await http::async_read_some(s.stream, s.buffer, s.parser, kTuple);
    (void)n;
    co_await runtime::stop_if_cancelled();
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = s.chunk.size() - body.size;
    if (ec) {
      s.failure = ec.message();
      s.finished = true;
    }
    if (got > 0) co_return BodyPiece{BodyPiece::Kind::data, std::string(s.chunk.data(), got)};
    if (ec) co_return BodyPiece{BodyPiece::Kind::failed, std::exchange(s.failure, {})};
  }
}

namespace {

// Looks `request.host` up and connects to the first address that accepts, without delay on small writes.
asio::awaitable<kit::Result<tcp::socket>> open_connection(const HttpRequest& request) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await async_resolve(request.host, request.port);
  co_await runtime::stop_if_cancelled();
  if (!endpoints) co_return endpoints.error();
  tcp::socket socket(ex);
  boost::system::error_code connect_ec = co_await internal::connect_first(socket, *endpoints);
  co_await runtime::stop_if_cancelled();
  if (connect_ec) co_return kit::error(connect_ec.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

// The request as it goes out: Host first, the further headers in order, then the body's, "Connection: close". The
// body is written from the caller's memory, which `request` keeps alive until the write is over.
using OutgoingRequest = http::request<http::span_body<const char>>;
OutgoingRequest message(const HttpRequest& request) {
  OutgoingRequest req;
  req.version(11);
  req.method_string(request.method);
  req.target(request.target);
  req.set(http::field::host, request.host_header);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.content_type) {
    req.set(http::field::content_type, *request.content_type);
    if (request.body) req.body() = boost::beast::span<const char>(request.body->data(), request.body->size());
    req.prepare_payload();
  }
  req.keep_alive(false);
  return req;
}

// Writes `req` whole: the fault, if any.
template <class Stream>
asio::awaitable<boost::system::error_code> send(Stream& stream, OutgoingRequest req) {
  auto [ec, written] = co_await http::async_write(stream, req, kTuple);
  (void)written;
  co_return ec;
}

// One read of up to `size` bytes appended to `into`: how many arrived, 0 at the end of the connection or on a
// fault.
asio::awaitable<std::size_t> read_some(tcp::socket& socket, std::string& into, std::size_t size) {
  std::size_t had = into.size();
  into.resize(had + size);
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(into.data() + had, size), kTuple);
  if (ec) n = 0;
  into.resize(had + n);
  co_return n;
}

}  // namespace

asio::awaitable<kit::Result<std::unique_ptr<HttpResponse>>> async_http_request(HttpRequest request) {
  auto socket = co_await open_connection(request);
  if (!socket) co_return socket.error();
  auto impl = std::make_unique<HttpResponse::Impl>(std::move(*socket));
  auto write_ec = co_await send(impl->stream, message(request));
  co_await runtime::stop_if_cancelled();
  if (write_ec) co_return kit::error(write_ec.message());
  auto [read_ec, read] = co_await http::async_read_header(impl->stream, impl->buffer, impl->parser, kTuple);
  (void)read;
  co_await runtime::stop_if_cancelled();
  if (read_ec) co_return kit::error(read_ec.message());
  co_return std::make_unique<HttpResponse>(std::move(impl));
}

asio::awaitable<bool> async_http_answer_holds(HttpRequest request, std::string wanted, RawAnswerLimits limits) {
  auto req = message(request);
  std::optional<kit::Result<tcp::socket>> opened = co_await runtime::timeout(limits.connect, open_connection(request));
  if (!opened || !*opened) co_return false;
  tcp::socket socket = std::move(**opened);
  // The request is small; its write shares the answer's limit all the same.
  const auto deadline = runtime::Clock::now() + limits.answer;
  auto sent = co_await runtime::timeout_at(deadline, send(socket, std::move(req)));
  if (!sent || *sent) co_return false;
  std::string answer;
  for (;;) {
    std::optional<std::size_t> n = co_await runtime::timeout_at(deadline, read_some(socket, answer, limits.read_size));
    if (!n || *n == 0) co_return false;
    if (answer.size() >= wanted.size() && answer.find(wanted) != std::string::npos) co_return true;
    if (answer.size() > limits.most_bytes) co_return false;
  }
}

}  // namespace net
