// The program's host name lookup, for the websocket client, the link's TCP relay and the gateway forwarder. A
// numeric address needs no lookup; any other name is looked up with getaddrinfo on the blocking pool (it cannot be
// cancelled, so the wait for it is).
//
//   auto found = co_await net::async_resolve(host, "443", {.limit = runtime::timings().link.socket.resolve});
//   if (!found) ...;  // found.error().text says why
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/kit/result.h"
#include "base/runtime/task.h"
#include "base/runtime/timings.h"

namespace net {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

struct LookupOptions {
  std::optional<runtime::Duration> limit = std::nullopt;  // the lookup's time limit; none: as long as it takes
  // Only the address families this computer has an address of (AI_ADDRCONFIG), as Asio's resolver asks.
  bool configured_families = true;
  // Errors in the C library's words (gai_strerror) instead of Asio's resolver's.
  bool c_library_wording = false;
};

// The addresses of `host`:`port`: `host` itself when it is a numeric address (an IPv6 one may stand in brackets)
// and `port` a number, else what the lookup finds. Errors: the lookup's, or "the host name lookup did not finish
// in time" when `options.limit` ran out first.
runtime::Awaitable<kit::Result<Endpoints>> async_resolve(std::string host, std::string port, LookupOptions options = {});

}  // namespace net
