// The link to the local gateway: the shared LinkState through which the page's commands start and stop it,
// the link task that keeps one authenticated websocket to `/v1/link` and reconnects with growing pauses, and
// the messages the desktop sends on link sockets. (The namespace is gateway_link: `link` is taken by the C
// library.) Called by the shell's page commands (`link_start`, `link_stop`, `link_up`); the link task runs on
// the async runtime, never on the caller's thread. Thread safety: start(), stop() and the flags from any
// thread; callbacks run on runtime threads with no lock of the state held.
//
//   auto state = std::make_shared<gateway_link::LinkState>(send_needs_token_event, send_state_event);
//   gateway_link::start(*state, "http://127.0.0.1:8080", credential);   // from `link_start`
//   bool up = state->is_up.load();                                       // `link_up`
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json/json.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/task.h"

namespace tools {
struct Context;
}

namespace gateway_link {

// The link's shared record. Must be owned by a std::shared_ptr: each link task keeps a reference.
// Not copyable.
struct LinkState : std::enable_shared_from_this<LinkState> {
  // `executor` runs the link task and the tasks it starts (the process-wide runtime by default); `tools` is
  // the context the gateway's tool calls run in (one with the standard tools and no data folder by default).
  LinkState(std::function<void()> on_needs_token, std::function<void(bool)> on_state,
            std::optional<rt::Executor> executor = std::nullopt, std::shared_ptr<tools::Context> tools = nullptr);
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  const std::function<void()> on_needs_token;   // the gateway wants a fresh credential
  const std::function<void(bool)> on_state;     // the link went up (true) or down (false)
  std::mutex base_url_lock;
  std::string base_url;                          // the gateway origin last given to start()
  std::mutex credential_lock;
  std::string credential;                        // the credential last given to start(); empty: none
  rt::Notify replaced;                           // a different credential arrived while a task runs
  rt::Notify arrived;                            // a credential arrived while a task runs
  std::mutex task_lock;
  rt::TaskHandle<void> task;                     // the task started by the last start() that started one
  std::atomic<bool> is_running{false};           // a link task has started and not yet stopped
  std::atomic<bool> is_up{false};                // the gateway has accepted the current connection
  const rt::Executor executor;
  const std::shared_ptr<tools::Context> tools;   // never null
};

// Gives the link a gateway base URL and credential, starting the link task when none runs; a running task
// is told of the credential (and reconnects on a different one).
void start(LinkState& state, std::string base_url, std::string credential);
inline void start(const std::shared_ptr<LinkState>& state, std::string base_url, std::string credential) {
  start(*state, std::move(base_url), std::move(credential));
}

// Forgets the credential and stops the link task; fires on_state(false) when the link was up.
void stop(LinkState& state);

// The body of the link task; ends only when it finds no credential, or when cancelled.
boost::asio::awaitable<void> run_link(std::shared_ptr<LinkState> state);

// The websocket base of a gateway base URL: trailing '/' removed, then "https://" becomes "wss://",
// "http://" becomes "ws://", and anything else gets "wss://" in front (prefixes compared exactly).
std::string websocket_base(std::string_view base_url);

// What the desktop sends on a link socket: compact JSON, members in the order type, token, ticket, reason,
// runs; the three texts left out when empty, `runs` when absent.
struct LinkMessage {
  std::string type = {};
  std::string token = {};
  std::string ticket = {};
  std::string reason = {};
  std::optional<json::Value> runs = {};
  std::string encode() const;
};

// The `authenticate` text for `/v1/link`: the credential and the table of tools this desktop runs.
std::string authenticate_text(std::string_view credential);

// `text` with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX (for the stream socket's ticket).
std::string percent_encode(std::string_view text);

}  // namespace gateway_link
