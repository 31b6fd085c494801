// The program's HTTP/1.1 client for one request per connection: the request goes out whole, the status and
// headers are awaited, then the body is read piece by piece as it arrives (no size or time limit of its own; the
// caller bounds what it keeps). Used by the gateway forwarder of phone requests.
//
//   auto response = co_await qnet::async_http_request({.method = "GET", .host = "127.0.0.1", .port = "8080",
//                                                      .target = "/v1/runs", .host_header = "127.0.0.1:8080"});
//   if (!response) ...;  // response.error().text says why
//   qnet::BodyPiece piece = co_await (*response)->async_next_piece();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/kit/result.h"

namespace qnet {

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
  std::string body = {};
};

// Looks `request.host` up, connects to the first address that accepts, sends the request with
// "Connection: close" and waits for the status and headers (no time limit). Every HTTP status is a response.
// Errors: the client's own description of the failure.
boost::asio::awaitable<kit::Result<std::unique_ptr<HttpResponse>>> async_http_request(HttpRequest request);

}  // namespace qnet
