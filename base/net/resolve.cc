#include "base/net/resolve.h"

#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/error.hpp>

#include "base/runtime/blocking.h"
#include "base/runtime/time.h"

namespace net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A getaddrinfo result code as Asio's resolver reports it.
boost::system::error_code resolver_error(int rc) {
  switch (rc) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return boost::system::error_code(errno, asio::error::get_system_category());
  }
}

// One lookup, run on the blocking pool.
struct Lookup {
  std::string host;
  std::string port;
  LookupOptions options;
  kit::Result<Endpoints> operator()() const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (options.configured_families) hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    errno = 0;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      if (options.c_library_wording) return kit::error(::gai_strerror(rc));
      return kit::error(resolver_error(rc).message());
    }
    Endpoints out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      if (a->ai_addrlen > sizeof(sockaddr_in6)) continue;
      tcp::endpoint e;
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      out.push_back(e);
    }
    ::freeaddrinfo(found);
    return out;
  }
};

// `host` as a numeric address: an IPv4 or IPv6 address, or an IPv6 address in brackets.
std::optional<asio::ip::address> numeric_address(const std::string& host) {
  boost::system::error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
  }
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  return std::nullopt;
}

// `port` as a number of 0 to 65535.
std::optional<unsigned short> numeric_port(const std::string& port) {
  if (port.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (*end != '\0' || number > 65535) return std::nullopt;
  return static_cast<unsigned short>(number);
}

}  // namespace

runtime::Awaitable<kit::Result<Endpoints>> async_resolve(std::string host, std::string port, LookupOptions options) {
  auto address = numeric_address(host);
  auto number = numeric_port(port);
  if (address && number) co_return Endpoints{tcp::endpoint(*address, *number)};
  std::optional<runtime::Duration> limit = options.limit;
  auto job = runtime::run_blocking(Lookup{std::move(host), std::move(port), options});
  std::optional<kit::Result<kit::Result<Endpoints>>> done;
  if (limit) done = co_await runtime::timeout(*limit, std::move(job));
  else done = co_await std::move(job);
  if (!done) co_return kit::error("the host name lookup did not finish in time");
  if (!*done) co_return done->error();  // the blocking pool lost the job
  co_return std::move(**done);
}

}  // namespace net
