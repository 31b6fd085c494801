#include "base/net/websocket.h"

#include <boost/url/parse.hpp>

#include "base/net/internal/socket_impl.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;

kit::Result<Target> parse_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return kit::error("invalid URL " + url + ": " + u.error().message());
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss") t.tls = true;
  else if (scheme != "ws") return kit::error("URL scheme " + scheme + " is not supported");
  t.host = std::string(u->encoded_host());
  if (t.host.empty()) return kit::error("empty host name in " + url);
  if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path_and_query = std::string(u->encoded_path());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (u->has_query()) t.path_and_query += "?" + std::string(u->encoded_query());
  return t;
}

asio::awaitable<bool> WebSocket::async_write_bytes(std::span<const std::uint8_t> data, bool binary) {
  co_return co_await async_write(std::string(reinterpret_cast<const char*>(data.data()), data.size()), binary);
}

asio::awaitable<kit::Result<std::shared_ptr<WebSocket>>> async_connect(std::string url, Limits limits,
                                                                      Placement placement) {
  using namespace internal;
  auto target = parse_url(url);
  if (!target) co_return target.error();
  if (target->tls) co_return co_await async_connect_tls(std::move(*target), limits, placement);
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<Socket<beast::tcp_stream>>(limits, socket_strand(ex, placement));
  auto endpoints = co_await async_resolve(target->host, target->port, {.limit = limits.resolve});
  if (!endpoints) co_return endpoints.error();
  auto connected = co_await connect_within(socket->stream(), *endpoints, limits.connect);
  if (!connected) co_return connected.error();
  socket->no_delay();
  std::string host = target->host + ":" + target->port;
  set_handshake_limit(socket->stream(), limits.handshake);
  auto [hec] = co_await socket->stream().async_handshake(host, target->path_and_query,
                                                          asio::as_tuple(asio::use_awaitable));
  if (hec) co_return kit::error(hec.message());
  co_return std::shared_ptr<WebSocket>(socket);
}

}  // namespace net
