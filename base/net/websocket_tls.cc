// The wss:// half of the websocket client: Beast over OpenSSL, kept apart because it is heavy to compile.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/net/internal/socket_impl.h"

namespace net::internal {
namespace ssl = boost::asio::ssl;

namespace {

// One client context for the process: the system's trusted roots, peers always verified.
ssl::context& client_context() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

}  // namespace

asio::awaitable<kit::Result<std::shared_ptr<WebSocket>>> async_connect_tls(Target target, Limits limits,
                                                                          Placement placement) {
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<Socket<Stream>>(limits, socket_strand(ex, placement),
                                                 client_context());
  auto& tls = socket->stream().next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
    co_return kit::error("the server name could not be set for TLS");
  tls.set_verify_callback(ssl::host_name_verification(target.host));
  auto endpoints = co_await async_resolve(target.host, target.port, {.limit = limits.resolve});
  if (!endpoints) co_return endpoints.error();
  auto connected = co_await connect_within(socket->stream(), *endpoints, limits.connect);
  if (!connected) co_return connected.error();
  socket->no_delay();
  auto& tcp = beast::get_lowest_layer(socket->stream());
  tcp.expires_after(limits.handshake);
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  tcp.expires_never();
  if (tec) co_return kit::error(tec.message());
  std::string host = target.host + ":" + target.port;
  set_handshake_limit(socket->stream(), limits.handshake);
  auto [hec] = co_await socket->stream().async_handshake(host, target.path_and_query,
                                                          asio::as_tuple(asio::use_awaitable));
  if (hec) co_return kit::error(hec.message());
  co_return std::shared_ptr<WebSocket>(socket);
}

}  // namespace net::internal
