// Blocking checks of the gateway's loopback port: its health answer, whether something listens there, and
// which process owns the listener. Called by the gateway thread and at exit; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace gateway {

// A longer health reply is not a health answer.
inline constexpr std::size_t kMaxHealthReply = 64 * 1024;

// True when the gateway on 127.0.0.1:`port` answers "GET /healthz" with a UTF-8 reply that begins with
// "HTTP/1.", contains " 200" and the quoted word "status", and then closes the connection. The connect and
// each receive have their limits (runtime::timings().gateway), and the whole check ends by the two added up,
// however slowly the peer trickles.
bool healthy(std::uint16_t port);

// True when a TCP connection to 127.0.0.1:`port` is accepted within `limit`.
bool something_listens(std::uint16_t port, std::chrono::milliseconds limit);

// True when `port` on 127.0.0.1 can be bound and listened on (backlog 128); the socket is closed again.
bool can_listen(std::uint16_t port);

// True when process `pid` itself holds a socket listening on `port` (found through /proc), so that a squatter
// on the gateway's port is never taken for the gateway.
bool listener_owned_by(std::uint16_t port, pid_t pid);

}  // namespace gateway
