// The TCP connection of the websocket client and the HTTP client: a socket connected to the first address of a
// lookup that accepts. Each address gets a socket opened here, before the connection is tried, so that a socket
// that cannot be opened (no descriptor left, say) is reported as what it is: Asio's own connect over a range of
// addresses takes a socket left closed for one its caller closed, and reports "Operation canceled".
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/net/resolve.h"

namespace net::internal {

// The socket under `stream`: a Beast TCP stream's socket(), or a plain socket itself.
template <class Stream>
auto& socket_of(Stream& stream) {
  if constexpr (requires { stream.socket(); })
    return stream.socket();
  else
    return stream;
}

// Connects `stream` (a TCP socket, or a Beast TCP stream whose time limit, if any, is already set and then covers
// every address) to the first of `endpoints` that accepts: no error then. Otherwise the error of the last address
// tried, or "Element not found" when there is none. Stops early when cancelled (operation_aborted) and when an
// attempt left the socket closed (a Beast stream's time limit that ran out).
template <class Stream>
boost::asio::awaitable<boost::system::error_code> connect_first(Stream& stream, const Endpoints& endpoints) {
  boost::system::error_code ec = boost::asio::error::not_found;
  for (const auto& endpoint : endpoints) {
    auto& socket = socket_of(stream);
    boost::system::error_code ignored;
    socket.close(ignored);
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
      auto [connect_ec] = co_await stream.async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
      ec = connect_ec;
      if (!ec || ec == boost::asio::error::operation_aborted || !socket.is_open()) break;
    }
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      ec = boost::asio::error::operation_aborted;
      break;
    }
  }
  co_return ec;
}

}  // namespace net::internal
