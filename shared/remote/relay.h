// The relay task: keeps this computer registered with the relay at `{endpoint}/v1/desktop` and starts a phone
// session for every `phone` ticket the relay sends while registered (while every handshake place is taken, the
// starter gives a ticket the place of a silent connection or turns it away, remote/session.h). Registration: the
// relay opens with {"type":"challenge","nonce":…}; the answer {"key","sig","type":"register","v":1} carries the
// identity key and its Ed25519 signature over the relay-register context and the nonce's bytes; the relay's reply
// must carry this computer's relay id as `id`. When the connection ends for any reason the task waits a jittered,
// doubling delay (1 s up to 30 s; back to 1 s after a registration the relay closed) and connects again.
// Log lines: "remote: registered with the relay", "remote: the relay closed the registration: {}",
// "remote: not registered with the relay: {}".
// Thread safety: run() is one task; the helpers are pure functions or work on one socket.
//
// The path of a phone request, front to back: the relay task here starts a session for the relay's `phone`
// ticket; the phone session (remote/session.h) makes the handshake, admits the phone and opens every sealed
// message; the phone messages (remote/messages.h) read it; dispatch (remote/dispatch.h) resolves a request against
// the allowed routes (remote/routes.h) and starts its forwarder; the forwarder (remote/gateway.h) sends it to the
// gateway and reads the answer, an event stream through remote/gateway_events.h (the live event bridge,
// remote/live.h, carries the gateway's pushes the same way); the session's writer (remote/writer.h) seals what goes
// back and sends it to the phone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/net/websocket.h"
#include "base/runtime/task_group.h"
#include "base/runtime/timings.h"
#include "shared/remote/state.h"

namespace remote::relay {

// Whether the relay may be reached at `endpoint`: wss:// anywhere, ws:// only at a loopback address (127.0.0.0/8
// or ::1, written as numbers), since the registration and the phones' bytes would otherwise cross the network
// unprotected. The error names the address.
kit::Status check_endpoint(std::string_view endpoint);

// The endpoint without the `/` characters at its end.
std::string base(std::string_view endpoint);
// The registration socket's URL: base + "/v1/desktop".
std::string registration_url(std::string_view endpoint);
// The accept URL of one phone connection: base + "/v1/desktop/accept?ticket=" + the ticket percent-encoded
// (everything but letters, digits and "-._~"), so that no ticket can change the request. A ticket holding a
// control character is refused: "a ticket with control characters".
kit::Result<std::string> accept_url(std::string_view endpoint, std::string_view ticket);

// The wait before the next attempt: delay/2 + delay × jitter / 255, at nanosecond resolution.
runtime::Duration retry_wait(runtime::Duration delay, std::uint8_t jitter);
// The delay after `delay`: doubled, at most the timings' relay_max_retry.
runtime::Duration next_delay(runtime::Duration delay);

// The register message answering a challenge with `nonce` (its decoded bytes), written compactly.
std::string register_message(const handshake::Identity& identity, std::string_view nonce);

// The next JSON message from the relay: Text frames are read as one JSON value (the reader's error names the
// line and column); Binary frames are skipped; a Close frame is "closed: {code and reason, or None}"; the end
// of the stream "closed"; a read error its text.
runtime::Awaitable<kit::Result<json::Value>> next_json(net::WebSocket& socket);

// The relay task of `state`; runs until cancelled, and then ends without a log line or a change of the
// registration flag. Phone sessions are spawned into `sessions`.
runtime::Awaitable<void> run(std::shared_ptr<RemoteState> state, RelayHooks hooks, runtime::TaskGroup sessions);

}  // namespace remote::relay
