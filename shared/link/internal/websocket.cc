#include "shared/link/internal/websocket.h"

#include <boost/url/parse.hpp>

#include "shared/link/internal/socket_impl.h"

namespace gateway_link::internal {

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

net::awaitable<kit::Result<std::shared_ptr<WebSocket>>> async_connect(std::string url) {
  auto target = parse_url(url);
  if (!target) co_return target.error();
  if (target->tls) co_return co_await async_connect_tls(std::move(*target));
  auto ex = co_await net::this_coro::executor;
  auto socket = std::make_shared<Socket<beast::tcp_stream>>(net::make_strand(net::any_io_executor(ex)));
  net::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port,
                                                          net::as_tuple(net::use_awaitable));
  if (rec) co_return kit::error(rec.message());
  auto [cec, ep] = co_await beast::get_lowest_layer(socket->stream())
                       .async_connect(endpoints, net::as_tuple(net::use_awaitable));
  if (cec) co_return kit::error(cec.message());
  socket->no_delay();
  std::string host = target->host + ":" + target->port;
  auto [hec] = co_await socket->stream().async_handshake(host, target->path_and_query,
                                                          net::as_tuple(net::use_awaitable));
  if (hec) co_return kit::error(hec.message());
  co_return std::shared_ptr<WebSocket>(socket);
}

}  // namespace gateway_link::internal
