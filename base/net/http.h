// The program's HTTP/1.1 client for one request per connection: the request goes out whole, the status and
// headers are awaited, then the body is read piece by piece as it arrives (no size or time limit of its own; the
// caller bounds what it keeps). Used by the gateway forwarder of phone requests. The same request can instead have
// its answer watched as raw bytes, within limits, for a text it must hold: the browser supervisor's DevTools probe.
//
//   auto response = co_await net::async_http_request({.method = "GET", .host = "127.0.0.1", .port = "8080",
//                                                      .target = "/v1/runs", .host_header = "127.0.0.1:8080"});
//   if (!response) ...;  // response.error().text says why
//   net::BodyPiece piece = co_await (*response)->async_next_piece();
//   bool answers = co_await net::async_http_answer_holds(request, "webSocketDebuggerUrl", limits);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/kit/result.h"
#include "base/runtime/timings.h"

namespace net {

// One piece of a response body: bytes, the end of the body, or a failure with the client's description.
struct BodyPiece {
  enum class Kind { data, end, failed };
  Kind kind = Kind::end;
  std::string bytes;  // the data, or the failure's description
};

// A response whose status and headers have arrived; the body is read afterwards, piece by piece.
// Owns its connection. Not copyable; one read at a time.
class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  unsigned status() const;
  // The value of header `name` (any case), when present.
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body as it arrives; after `end` or `failed`, `end` again. Cancellable: a cancelled
  // read leaves the response unusable.
  boost::asio::awaitable<BodyPiece> async_next_piece();

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
  std::string method;       // an HTTP token, as it goes out
  std::string host;         // where to connect: a host name or a numeric address (an IPv6 one without brackets)
  std::string port;
  std::string target;       // the path and query
  std::string host_header;  // the Host header's value
  std::vector<std::pair<std::string, std::string>> headers = {};  // further headers, after Host, in this order
  std::optional<std::string> content_type = std::nullopt;  // with `body`; none: no body
  // Shared, not copied: a caller that may send the same body again keeps one copy of it.
  std::shared_ptr<const std::string> body = nullptr;
};

// Looks `request.host` up, connects to the first address that accepts, sends the request with
// "Connection: close" and waits for the status and headers (no time limit). Every HTTP status is a response.
// Errors: the client's own description of the failure.
boost::asio::awaitable<kit::Result<std::unique_ptr<HttpResponse>>> async_http_request(HttpRequest request);

}  // namespace net

namespace net {

// How async_http_answer_holds reads an answer.
struct RawAnswerLimits {
  runtime::Duration connect{};        // from the call until the connection is made
  runtime::Duration answer{};         // from then on, for writing the request and every read together
  std::size_t read_size = 1024;  // the most bytes asked for in one read
  std::size_t most_bytes = 0;    // the search gives up once more than this many bytes have been collected
};

// Sends `request` (without a body) as async_http_request does, then collects the answer as raw bytes — status
// line, headers and body as they arrive, never parsed as HTTP — searching everything collected after each read
// for `wanted`. True when it is found within the limits; false when the connection cannot be made, a limit
// passes, the connection ends or fails first, or more than `most_bytes` arrive without it. The connection is
// closed on return.
boost::asio::awaitable<bool> async_http_answer_holds(HttpRequest request, std::string wanted, RawAnswerLimits limits);

}  // namespace net
