// Which local user owns the other end of a loopback TCP connection, as the kernel's socket diagnostics tell it
// (NETLINK_SOCK_DIAG, what `ss -e` reads). The stand-in gateway asks it so that its chat page's routes serve the
// user it runs as and no other. Thread-safe (each call opens a netlink socket of its own); blocking, but the
// kernel answers at once.
#pragma once

#include <sys/types.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace standin {

// The user that owns the socket at `peer` connected to `local` (this end of the connection). None when the
// kernel names no such socket that a process still holds: it was closed (what is left of a closed socket names
// no user), it is not on this machine, or the diagnostics are not available.
std::optional<uid_t> peer_user(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& peer);

}  // namespace standin
