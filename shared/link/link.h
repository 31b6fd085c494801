// The link to the local gateway: LinkState, through which the page's commands start and stop it, the link
// task that keeps one authenticated websocket to `/v1/link` and reconnects with growing pauses, and the
// messages the desktop sends on link sockets. (The namespace is gateway_link: `link` is taken by the C
// library.) Called by the shell's page commands (`link_start`, `link_stop`, `link_up`) and its exit steps
// (shutdown); the link task runs on the async runtime, never on the caller's thread. Thread safety: every
// verb from any thread; callbacks run on runtime threads with no lock of the state held.
//
// The path of a tool call, front to back: the link task here takes the gateway's `open` request; the call session
// (link/calls.h) reads the call from its stream socket and, once the tool is done, writes the outcome back on it;
// the tool dispatcher (tools/dispatch.h) finds the tool in the context's table (tools/context.h); the browser tool's
// entry (tools/browser/entry.h) leases the conversation's tab and runs the action (tools/browser/actions.h); the
// browser attachment and the live-page registry (browser/live_browser.h, browser/live.h) hold the tab; the page
// operations (browser/page.h, browser/page_evaluate.h, browser/input.h) act on it through the DevTools client
// (browser/cdp.h).
//
//   auto state = std::make_shared<gateway_link::LinkState>(send_needs_token_event, send_state_event);
//   state->start("http://127.0.0.1:8080", credential);   // from `link_start`
//   bool up = state->is_up();                            // `link_up`
//   state->shutdown(runtime::timings().link.shutdown);        // at exit
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/notify.h"
#include "base/runtime/queue.h"
#include "base/runtime/task.h"
#include "base/runtime/task_group.h"
#include "base/runtime/timings.h"

namespace tools {
struct Context;
}

namespace net {
class WebSocket;
}

namespace gateway_link {

// Opens the websocket at a ws:// or wss:// URL: open_socket, or a test's fake.
using Connector =
    std::function<boost::asio::awaitable<kit::Result<std::shared_ptr<net::WebSocket>>>(std::string url)>;

// What the link's pauses between attempts read the time from and wait on: the monotonic clock by default. A
// test's clock may move only when the test (or the wait itself) moves it, so that the test sees each pause's
// length exactly, however loaded the machine.
struct PauseClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits until now() reaches the time given; cancellable.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};

// Opens the link's websocket (/v1/link) within the link's socket timings.
boost::asio::awaitable<kit::Result<std::shared_ptr<net::WebSocket>>> open_socket(std::string url);

// The link's state and its verbs. Owned by a std::shared_ptr (the application's managed state); the link
// task keeps another reference while it runs. It owns the link's task group: the link task, the writer
// task of each connection and the task of each `open` run in it, so shutdown() can end them all.
class LinkState : public std::enable_shared_from_this<LinkState> {
 public:
  // `executor` runs the link task and the tasks it starts (the process-wide runtime by default);
  // `connect` opens the link's websockets (open_socket by default); `tools` is the context the
  // gateway's tool calls run in (one with the standard tools and no data folder by default); `clock` times
  // the pauses between attempts (the monotonic clock by default).
  LinkState(std::function<void()> on_needs_token, std::function<void(bool)> on_state,
            std::optional<runtime::Executor> executor = std::nullopt, Connector connect = {},
            std::shared_ptr<tools::Context> tools = nullptr, PauseClock clock = {});
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  // Gives the link a gateway base URL and credential, starting the link task when none runs; a running
  // task is told of the credential (and reconnects on a different one). After shutdown() nothing starts.
  void start(std::string base_url, std::string credential);
  // Forgets the credential and cancels the link task; fires on_state(false) when the link was up. Tasks
  // serving an `open` run on to their own end.
  void stop();
  // At exit: stop(), then cancels every task of the link's group (`open` tasks included) and waits at most
  // `limit` for them to end; true when none is left. Blocks: call it from outside the runtime's threads.
  bool shutdown(runtime::Duration limit);

  // Fixed at construction; fired by the link with no lock held.
  const std::function<void()> on_needs_token;  // the gateway wants a fresh credential
  const std::function<void(bool)> on_state;    // the link went up (true) or down (false)

  bool is_up() const { return is_up_.load(); }            // the gateway accepted the current connection
  bool is_running() const { return is_running_.load(); }  // a link task has started and not yet stopped
  std::string base_url() const;                           // the origin last given to start()
  std::string credential() const;                         // the credential in force; empty: none
  const std::shared_ptr<tools::Context>& tools() const { return tools_; }  // where tool calls run
  std::size_t live_tasks() const { return tasks_.size(); }  // tasks of the group not yet ended
  // How many tasks wait now for a replacement credential (the link reading) or for any credential (the
  // link pausing): a wake-up reaches only a task already waiting.
  std::size_t waiting_for_replacement() const { return replaced_.waiting(); }
  std::size_t waiting_for_credential() const { return arrived_.waiting(); }

 private:
  // The body of the link task started as number `generation`; ends only when it finds no credential, or when
  // cancelled.
  static boost::asio::awaitable<void> run_link(std::shared_ptr<LinkState> state, std::uint64_t generation);
  // Reads one accepted connection's messages and acts on them until it closes or fails (cancelled: by a
  // replacement credential); `was_linked` is set once the gateway said `linked`. Each `open` starts a task
  // with `base`, `credential` and the connection's outgoing queue.
  static boost::asio::awaitable<void> read_link(std::shared_ptr<LinkState> state,
                                                std::shared_ptr<net::WebSocket> socket, std::string base,
                                                std::string credential, runtime::QueueSender<std::string> sender,
                                                bool& was_linked);

  const Connector connect_;
  const std::shared_ptr<tools::Context> tools_;  // never null
  const PauseClock clock_;                       // both members set
  const runtime::TaskGroup tasks_;  // every task the link starts
  // Each lock guards the fields under it, held only for a copy or a replacement; the link task takes
  // base_url_lock_ before credential_lock_, and task_lock_ before credential_lock_, when it takes both.
  mutable std::mutex base_url_lock_;
  std::string base_url_;
  mutable std::mutex credential_lock_;
  std::string credential_;
  // Whether a link task runs, its handle and its number change together, under task_lock_ only: start() sets
  // them and starts the task, stop() clears them and cancels it, and the task itself clears is_running_ when it
  // finds no credential, as long as it is still the task of the current generation. (is_running_ is atomic for
  // the lock-free is_running().)
  std::mutex task_lock_;
  runtime::GroupTask task_;           // the task started by the last start() that started one
  std::uint64_t generation_ = 0;      // moves on with every task started and every stop()
  std::atomic<bool> is_running_{false};
  runtime::Notify replaced_;  // a different credential arrived while a task runs
  runtime::Notify arrived_;   // a credential arrived while a task runs
  std::atomic<std::uint64_t> starts_{0};  // how many times start() was called: tells a pause which arrivals are new
  // Changed only by atomic exchange, so that on_state fires once per change.
  std::atomic<bool> is_up_{false};
};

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


}  // namespace gateway_link
