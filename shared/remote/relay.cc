#include "shared/remote/relay.h"

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

#include "handshake/random.h"
#include "base/kit/log.h"
#include "base/kit/text.h"
#include "base/runtime/task.h"
#include "base/runtime/time.h"

namespace remote::relay {

namespace ws = net;

namespace {

void log(std::string_view text) { kit::log("remote", text); }

// How one connection ended: cleanly (the relay closed it, or the stream ended while registered) or with a
// failure text.
struct Ended {
  bool clean = false;
  std::string failure;
};

Ended failed(std::string text) { return Ended{false, std::move(text)}; }

// The relay's answer within the timings' limit.
runtime::Awaitable<kit::Result<json::Value>> answer(ws::WebSocket& socket) {
  auto read = next_json(socket);
  auto got = co_await runtime::timeout(runtime::timings().remote.relay_answer, std::move(read));
  if (!got) co_return kit::error("the relay did not answer in time");
  co_return std::move(*got);
}

// Serves phone tickets until the connection ends.
runtime::Awaitable<Ended> serve(ws::WebSocket& socket, const RemoteState& state, const RelayHooks& hooks,
                           const runtime::TaskGroup& sessions) {
  for (;;) {
    ws::Frame frame = co_await socket.async_read();
    switch (frame.kind) {
      case ws::FrameKind::close:
        log("the relay closed the registration: " + frame.data);
        co_return Ended{true, {}};
      case ws::FrameKind::error:
        if (frame.ended) co_return Ended{true, {}};
        co_return failed(frame.data);
      case ws::FrameKind::binary:
        continue;
      case ws::FrameKind::text:
        break;
    }
    auto message = json::parse(frame.data);
    if (!message || !message->is_object()) continue;
    auto type = message->find("type");
    auto ticket = message->find("ticket");
    if (type == message->end() || *type != "phone" || ticket == message->end() || !ticket->is_string()) continue;
    auto url = accept_url(state.relay_endpoint, ticket->get_ref<const std::string&>());
    if (!url || !hooks.phone) continue;  // a ticket that would change the request is never followed
    sessions.spawn(hooks.phone(std::move(*url)));
  }
}

// One connection: connect, answer the challenge, check the id, serve.
runtime::Awaitable<Ended> attempt(RemoteState& state, const RelayHooks& hooks, const runtime::TaskGroup& sessions) {
  if (auto allowed = check_endpoint(state.relay_endpoint); !allowed) co_return failed(allowed.error_text());
  std::string url = registration_url(state.relay_endpoint);
  auto connecting = hooks.connect ? hooks.connect(url) : ws::async_connect(url, runtime::timings().remote.socket);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return failed(connected.error_text());
  std::shared_ptr<ws::WebSocket> socket = std::move(*connected);

  auto challenge = co_await answer(*socket);
  if (!challenge) co_return failed(challenge.error_text());
  if (!challenge->is_object() || !challenge->contains("type") || (*challenge)["type"] != "challenge")
    co_return failed("the relay opened with " + json::write(*challenge));
  auto nonce_member = challenge->find("nonce");
  if (nonce_member == challenge->end() || !nonce_member->is_string()) co_return failed("a challenge with no nonce");
  auto nonce = kit::base64url_decode(nonce_member->get_ref<const std::string&>());
  if (!nonce) co_return failed("a challenge with no nonce");

  std::string reg = register_message(state.identity, *nonce);
  bool sent = co_await socket->async_write(std::move(reg), false);
  if (!sent) co_return failed("the register message could not be sent");

  auto reply = co_await answer(*socket);
  if (!reply) co_return failed(reply.error_text());
  std::string id;
  if (reply->is_object()) {
    auto member = reply->find("id");
    if (member != reply->end() && member->is_string()) id = member->get<std::string>();
  }
  if (id != handshake::relay_id(state.identity))
    co_return failed("the relay registered something else: " + json::write(*reply));

  log("registered with the relay");  // before the flag and its event, so whoever sees them finds the line written
  state.set_registered(true);
  co_return co_await serve(*socket, state, hooks, sessions);
}

}  // namespace

kit::Status check_endpoint(std::string_view endpoint) {
  auto target = ws::parse_url(registration_url(endpoint));
  if (!target) return target.error();
  if (target->tls) return {};
  boost::system::error_code not_numeric;
  auto address = boost::asio::ip::make_address(target->host, not_numeric);
  if (!not_numeric && address.is_loopback()) return {};
  return kit::error("the relay at " + std::string(endpoint) +
                    " must be reached with wss://; ws:// is only for a relay on this computer (127.0.0.1 or ::1)");
}

std::string base(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::string registration_url(std::string_view endpoint) { return base(endpoint) + "/v1/desktop"; }

kit::Result<std::string> accept_url(std::string_view endpoint, std::string_view ticket) {
  for (unsigned char c : ticket)
    if (c < 0x20 || c == 0x7f) return kit::error("a ticket with control characters");
  return base(endpoint) + "/v1/desktop/accept?ticket=" + kit::percent_encode(ticket);
}

runtime::Duration retry_wait(runtime::Duration delay, std::uint8_t jitter) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
  return ns / 2 + ns * jitter / 255;
}

runtime::Duration next_delay(runtime::Duration delay) { return std::min(delay * 2, runtime::timings().remote.relay_max_retry); }

std::string register_message(const handshake::Identity& identity, std::string_view nonce) {
  auto bytes = reinterpret_cast<const std::uint8_t*>(nonce.data());
  handshake::Signature sig = handshake::sign_relay_challenge(identity, handshake::ByteView(bytes, nonce.size()));
  json::ObjectWriter out;
  out.field("key", kit::base64url_encode(identity.public_key()));
  out.field("sig", kit::base64url_encode(sig));
  out.field("type", "register");
  out.field("v", 1);
  return out.finish();
}

runtime::Awaitable<kit::Result<json::Value>> next_json(ws::WebSocket& socket) {
  for (;;) {
    ws::Frame frame = co_await socket.async_read();
    switch (frame.kind) {
      case ws::FrameKind::text:
        co_return json::parse(frame.data);
      case ws::FrameKind::close:
        co_return kit::error("closed: " + frame.data);
      case ws::FrameKind::error:
        co_return kit::error(frame.ended ? std::string("closed") : frame.data);
      case ws::FrameKind::binary:
        continue;
    }
  }
}

runtime::Awaitable<void> run(std::shared_ptr<RemoteState> state, RelayHooks hooks, runtime::TaskGroup sessions) {
  runtime::Duration delay = runtime::timings().remote.relay_first_retry;
  for (;;) {
    Ended ended = co_await attempt(*state, hooks, sessions);
    co_await runtime::stop_if_cancelled();  // stopped at exit: the cut connection is no failure and nothing changed
    if (ended.clean) delay = runtime::timings().remote.relay_first_retry;
    else log("not registered with the relay: " + ended.failure);
    state->set_registered(false);
    std::array<std::uint8_t, 1> jitter{128};
    (void)handshake::fill_random(jitter);  // a failing generator leaves the middle of the range
    co_await runtime::sleep(retry_wait(delay, jitter[0]));
    delay = next_delay(delay);
  }
}

}  // namespace remote::relay
