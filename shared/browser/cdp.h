// The DevTools client: one websocket connection to the headless browser, numbered commands with their replies and
// time limits, the broadcast of the browser's events, and the per-tab sessions built on it. Callers: the live-page
// registry and attachment (browser/live), page operations (browser/page) and the browser tool.
// Thread safety: a Connection is a shared handle; copies are the same connection and may be used from any task on
// any thread at once. A Subscription belongs to one task at a time.
//
//   kit::Result<cdp::Connection> c = co_await cdp::Connection::connect(url);
//   cdp::Subscription events = c->subscribe();               // before the command that causes the event
//   kit::Result<json::Value> r = co_await c->send("Target.createTarget", params);
//   cdp::Session tab{target_id, session_id, *c};
//   kit::Result<json::Value> loaded = co_await tab.wait_for_event(events, "Page.loadEventFired", 30s);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/broadcast.h"
#include "base/runtime/reply.h"
#include "base/runtime/task.h"
#include "base/runtime/timings.h"

namespace browser::cdp {

// The most of each text that an event of the network domain (a method "Network.…") keeps: a longer one (a page's
// long address, header or body) is cut as the frame is read, ending in "…", and named in the event's `cut` with its
// full size, so that it is never held whole beyond the frame's own text. The recorder, the only reader of these
// events, keeps no more of any of them (live::RecordLimits::request_text_bytes).
inline constexpr std::size_t kNetworkTextBytes = std::size_t{64} << 10;  // 64 KiB

// One event as the browser sent it.
struct CdpEvent {
  std::string method;
  std::optional<std::string> sessionId;  // none for browser-level events
  json::Value params;                    // JSON null when the frame carried none
  // The texts of `params` kept cut as the frame was read (kNetworkTextBytes): their places in `params` (JSON
  // pointers) and full sizes, in the frame's order.
  std::vector<json::Cut> cut = {};
};

// Events are broadcast as one shared, immutable record: every subscriber holds the same event, so a busy page's
// events cost their memory once however many subscribers there are.
using EventPtr = std::shared_ptr<const CdpEvent>;
using Subscription = runtime::Subscription<EventPtr>;

// The answer of Connection::request: the reply's result, an error text, or the mark that the limit ran out.
struct TimedOut {};
using Answer = std::variant<json::Value, kit::Error, TimedOut>;

// The longest message taken from the browser. Console lines, script values, response bodies and snapshots come
// whole, however large, and share the one connection with every other tab: a longer message ends it. The common
// automation clients accept as much.
inline constexpr std::uint64_t kMessageLimit = std::uint64_t{256} << 20;  // 256 MiB

namespace internal {
struct Shared;
}

class Connection {
 public:
  // Opens the websocket at `url` (ws://, on 127.0.0.1) and starts its socket task on the calling task's execution
  // context. The opening handshake must end within timings().cdp.connect; a message from the browser longer than
  // `message_limit` ends the connection. Errors: "the browser did not finish accepting a connection in {}s", "the
  // browser would not accept a connection: {}".
  static runtime::Awaitable<kit::Result<Connection>> connect(std::string url, std::uint64_t message_limit = kMessageLimit);

  // True until the socket task has ended (the socket failed or closed, or stop()); never true again after that.
  bool is_open() const;
  // Ends the socket task as a socket failure would, for every handle (waiting commands get "the connection to the
  // browser was lost", later ones "the browser is not connected"), and waits at most `limit` until the task has
  // ended; true when it has. Blocks: call it from outside the runtime's threads.
  bool stop(runtime::Duration limit) const;
  // A subscription to every event broadcast after this call (none from before), 256 deep.
  Subscription subscribe() const;

  // Numbers one command, queues its frame (`sessionId` added when `session` is given) and waits for its reply at
  // most `limit` from the moment it was queued. Errors: "the browser is not connected" (at once), "the
  // connection to the browser was lost" (as soon as the socket ends), "the browser stopped answering", the
  // browser's own message or "the browser refused the request", and "the browser's answer could not be read: {}"
  // (the reader's text) as soon as a reply naming the command cannot be read. Abandoning the wait leaves the
  // command's entry until its reply comes or the socket ends.
  runtime::Awaitable<Answer> request(std::string method, json::Value params, std::optional<std::string> session,
                                runtime::Duration limit) const;
  // A browser-level command within timings().cdp.command; running out gives "{method} was not answered in {n}s".
  runtime::Awaitable<kit::Result<json::Value>> send(std::string method, json::Value params) const;
  // Closes the tab `target_id` within timings().cdp.close_target. True when nothing is left to do for it (closed,
  // or refused while the connection stays open); false when it should be tried again on a later connection.
  runtime::Awaitable<bool> close_target(std::string target_id) const;
  // Removes the waiting entry of command `id` and gives its reply slot (dropping it closes the slot unanswered).
  std::optional<runtime::ReplySender<json::Value>> forget_pending(uint64_t id) const;
  // Ends when the connection is no longer open (at once when it is not).
  runtime::Awaitable<void> async_wait_closed() const;

  // Whether two handles are copies of one connection.
  bool operator==(const Connection& o) const { return s_ == o.s_; }

 private:
  explicit Connection(std::shared_ptr<internal::Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::Shared> s_;
};

// The text of a command that ran out of time: "{method} was not answered in {n}s" (whole seconds).
std::string unanswered_text(const std::string& method, runtime::Duration limit);

// One tab's DevTools session on its connection. Copies share the connection.
struct Session {
  std::string targetId;
  std::string sessionId;
  Connection connection;

  // A command on this tab within timings().cdp.command; errors as Connection::send.
  runtime::Awaitable<kit::Result<json::Value>> send(std::string method, json::Value params) const;
  // Takes events from `events` (subscribed before the command that causes the event) until one named `name`
  // comes with this tab's session id; gives its params. Errors: "{name} did not happen within {n}s", "fell {n}
  // events behind the browser", "the connection to the browser was lost". `events` must outlive the wait.
  runtime::Awaitable<kit::Result<json::Value>> wait_for_event(Subscription& events, std::string name,
                                                         runtime::Duration limit) const;
  // As wait_for_event, but ends at the first event of this tab that `done` accepts (called for each of them in
  // turn, on the waiting task), and gives that event. Running out names `name`: "{name} did not happen within
  // {n}s".
  runtime::Awaitable<kit::Result<CdpEvent>> wait_for_event_if(Subscription& events, std::string name,
                                                         std::function<bool(const CdpEvent&)> done,
                                                         runtime::Duration limit) const;
};

}  // namespace browser::cdp
