#include "shared/browser/cdp.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/net/websocket.h"
#include "base/runtime/queue.h"
#include "base/runtime/select.h"
#include "base/runtime/task_group.h"
#include "base/runtime/time.h"

namespace browser::cdp {

namespace {

using net::FrameKind;
using net::WebSocket;

constexpr const char* kNotConnected = "the browser is not connected";
constexpr const char* kLost = "the connection to the browser was lost";
constexpr const char* kStopped = "the browser stopped answering";
constexpr const char* kRefused = "the browser refused the request";
constexpr const char* kUnreadable = "the browser's answer could not be read: ";
constexpr size_t kEventDepth = 256;

// Frames are read the way the browser writes them: text cut inside a character carries a lone surrogate escape
// (read as U+FFFD, as the browser itself shows it elsewhere), and values nest as deep as the browser's own
// converter allows (it stops at 300 levels; the margin is for later browsers).
constexpr json::ParseOptions kBrowserFrames{.depth_limit = 1000, .lone_surrogates_replaced = true};

long long whole_seconds(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

namespace internal {

// One connection's shared state. The socket task holds only a weak reference to it, so dropping the last
// Connection cancels the task (which closes the socket) and drops the queue's sender and the broadcast.
struct Shared {
  Shared(const runtime::Executor& ex, runtime::QueueSender<std::string> out) : outgoing(std::move(out)), pump(ex) {}
  ~Shared() { pump.cancel_all(); }

  runtime::QueueSender<std::string> outgoing;  // open while the socket task runs; never reassigned
  runtime::BroadcastSender<EventPtr> events{kEventDepth};
  std::atomic<uint64_t> next_id{1};

  std::mutex pending_m;
  // pending_m protects: one entry per command waiting for its reply.
  std::unordered_map<uint64_t, runtime::ReplySender<json::Value>> pending;

  // The socket task's two halves, alone in a group of their own: the group counts them until their frames are
  // gone, so that Connection::stop can wait for that.
  runtime::TaskGroup pump;

  std::optional<runtime::ReplySender<json::Value>> forget(uint64_t id) {
    std::lock_guard lk(pending_m);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    std::optional<runtime::ReplySender<json::Value>> slot(std::move(it->second));
    pending.erase(it);
    return slot;
  }
};

namespace {

enum class End { quiet, failed };

// The outermost object's first member whose key is one of `keys`, found by stepping over strings and nested values
// without reading them: its key and the text from its value's start to the end of `text`. None when the text is not
// an object or has no such member before it ends.
struct Member {
  std::string_view key;
  std::string_view from;
};

std::optional<Member> first_member(std::string_view text, std::initializer_list<std::string_view> keys) {
  auto blank = [&](size_t at) { return text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'; };
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (depth == 0) {
      if (c == '{') depth = 1;
      else if (!blank(i)) return std::nullopt;  // not an object
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return std::nullopt;
    } else if (c == '"') {
      size_t start = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) return std::nullopt;
      std::string_view key = text.substr(start, i - start);
      if (depth != 1 || std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      size_t at = i + 1;
      while (at < text.size() && blank(at)) ++at;
      if (at >= text.size() || text[at] != ':') continue;  // a value, not the key
      ++at;
      while (at < text.size() && blank(at)) ++at;
      return Member{key, text.substr(at)};
    }
  }
  return std::nullopt;
}

// The command number a frame the reader refused names: the unsigned integer of its outermost object's "id"
// member. None when it names none.
std::optional<uint64_t> id_named(std::string_view text) {
  std::optional<Member> named = first_member(text, {"id"});
  if (!named) return std::nullopt;
  std::string_view from = named->from;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(from.data(), from.data() + from.size(), id);
  bool ends = end == from.data() + from.size() || *end == ',' || *end == '}' || *end == ' ' || *end == '\t' ||
              *end == '\n' || *end == '\r';
  if (ec != std::errc() || !ends) return std::nullopt;
  return id;
}

// Whether a frame is an event of the network domain: its outermost object names a method of that domain before
// any command number (the browser writes either first). Read by stepping over the frame's text, before it is parsed.
bool network_event(std::string_view text) {
  std::optional<Member> named = first_member(text, {"id", "method"});
  return named && named->key == "method" && named->from.starts_with("\"Network.");
}

// One text frame from the browser: a reply for a waiting command, an event for the subscribers, or nothing.
void take_frame(Shared& s, const std::string& text) {
  json::ParseOptions options = kBrowserFrames;
  std::vector<json::Cut> cuts;
  if (network_event(text)) {
    options.string_bytes = kNetworkTextBytes;
    options.cuts = &cuts;
  }
  kit::Result<json::Value> parsed = json::parse(text, options);
  if (!parsed) {
    // A reply that cannot be read still ends its command's wait, which would otherwise last its whole limit.
    std::optional<uint64_t> id = id_named(text);
    std::optional<runtime::ReplySender<json::Value>> slot = id ? s.forget(*id) : std::nullopt;
    if (slot) (void)std::move(*slot).fail(kUnreadable + parsed.error_text());
    return;
  }
  if (!parsed->is_object() || parsed->empty()) return;
  json::Value& frame = *parsed;
  auto id = frame.find("id");
  if (id != frame.end() && id->is_number_unsigned()) {
    std::optional<runtime::ReplySender<json::Value>> slot = s.forget(id->get<uint64_t>());
    if (!slot) return;  // the command gave up, or never existed
    auto error = frame.find("error");
    if (error != frame.end()) {
      auto message = error->is_object() ? error->find("message") : error->end();
      bool has_text = error->is_object() && message != error->end() && message->is_string();
      (void)std::move(*slot).fail(has_text ? message->get<std::string>() : std::string(kRefused));
      return;
    }
    auto result = frame.find("result");
    (void)std::move(*slot).send(result != frame.end() ? std::move(*result) : json::Value());
    return;
  }
  auto method = frame.find("method");
  if (method == frame.end() || !method->is_string()) return;
  auto event = std::make_shared<CdpEvent>();
  event->method = method->get<std::string>();
  auto session = frame.find("sessionId");
  if (session != frame.end() && session->is_string()) event->sessionId = session->get<std::string>();
  auto params = frame.find("params");
  if (params != frame.end()) event->params = std::move(*params);
  constexpr std::string_view kParams = "/params";
  for (json::Cut& cut : cuts) {
    if (!cut.pointer.starts_with(kParams) || (cut.pointer.size() > kParams.size() && cut.pointer[kParams.size()] != '/'))
      continue;
    cut.pointer.erase(0, kParams.size());
    event->cut.push_back(std::move(cut));
  }
  s.events.send(std::move(event));
}

runtime::Awaitable<End> write_loop(std::shared_ptr<WebSocket> ws, runtime::QueueReceiver<std::string>& outgoing) {
  for (;;) {
    std::optional<std::string> frame = co_await outgoing.receive();
    if (!frame) co_return End::quiet;  // every handle of the connection is gone
    bool written = co_await ws->async_write(std::move(*frame), false);
    if (!written) co_return End::failed;
  }
}

runtime::Awaitable<End> read_loop(std::shared_ptr<WebSocket> ws, std::weak_ptr<Shared> weak) {
  for (;;) {
    net::Frame f = co_await ws->async_read();
    if (f.kind == FrameKind::close || f.kind == FrameKind::error) co_return End::failed;
    if (f.kind != FrameKind::text) continue;
    std::shared_ptr<Shared> s = weak.lock();
    if (!s) co_return End::quiet;
    take_frame(*s, f.data);
  }
}

// The socket task: the only reader and writer of the websocket, in two halves that run side by side (a read
// that lost a race would end the websocket), both on the socket's strand, so that each awaits the socket in place
// and a frame goes out or comes in without a hand-off between threads. Whichever half ends first stops the other;
// once both have stopped, the last one tells the waiting commands. Cancelled (Connection::stop, or the last
// handle dropped), the task ends as after a socket failure. Its state is touched on the socket's strand only.
struct Pump {
  Pump(std::weak_ptr<Shared> w, std::shared_ptr<WebSocket> socket, runtime::QueueReceiver<std::string> out, runtime::TaskGroup g)
      : weak(std::move(w)), ws(std::move(socket)), outgoing(std::move(out)), group(std::move(g)) {}

  std::weak_ptr<Shared> weak;
  std::shared_ptr<WebSocket> ws;
  runtime::QueueReceiver<std::string> outgoing;
  runtime::TaskGroup group;  // the two halves, and nothing else
  int running = 2;
  bool decided = false;
  End end = End::failed;
  std::exception_ptr fault;  // a failure other than the cancellation, passed on once the commands are told
};

runtime::Awaitable<void> pump_half(std::shared_ptr<Pump> p, bool reading) {
  End end = End::failed;
  std::exception_ptr fault;
  try {
    if (reading) end = co_await read_loop(p->ws, p->weak);
    else end = co_await write_loop(p->ws, p->outgoing);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) fault = std::current_exception();
  } catch (...) {
    fault = std::current_exception();
  }
  if (!p->decided) {
    p->decided = true;
    p->end = end;
    p->fault = fault;
    p->group.cancel_all();  // the other half
  }
  if (--p->running > 0 || (p->end == End::quiet && !p->fault)) co_return;
  // Closed before the table is taken out: a command registering later finds the queue closed. Waiting commands
  // wait on their reply slot alone, so every way out of the task passes here.
  p->outgoing.close();
  if (std::shared_ptr<Shared> s = p->weak.lock()) {
    std::unordered_map<uint64_t, runtime::ReplySender<json::Value>> taken;
    {
      std::lock_guard lk(s->pending_m);
      taken.swap(s->pending);
    }
    for (auto& [id, slot] : taken) (void)std::move(slot).fail(kLost);
  }
  if (p->fault) std::rethrow_exception(p->fault);
}

}  // namespace
}  // namespace internal

std::string unanswered_text(const std::string& method, runtime::Duration limit) {
  return method + " was not answered in " + std::to_string(whole_seconds(limit)) + "s";
}

runtime::Awaitable<kit::Result<Connection>> Connection::connect(std::string url, std::uint64_t message_limit) {
  runtime::Duration limit = runtime::timings().cdp.connect;
  auto opening = net::async_connect(std::move(url), runtime::timings().cdp.socket);
  auto opened = co_await runtime::timeout(limit, std::move(opening));
  if (!opened)
    co_return kit::error("the browser did not finish accepting a connection in " +
                         std::to_string(whole_seconds(limit)) + "s");
  if (!*opened) co_return kit::error("the browser would not accept a connection: " + opened->error_text());
  std::shared_ptr<WebSocket> ws = std::move(**opened);
  ws->read_limit(message_limit);
  auto [tx, rx] = runtime::unbounded_queue<std::string>();
  runtime::Executor ex = co_await boost::asio::this_coro::executor;
  auto s = std::make_shared<internal::Shared>(ex, std::move(tx));
  runtime::Executor strand = ws->executor();
  if (!strand) strand = runtime::internal::new_strand(ex);
  auto p = std::make_shared<internal::Pump>(s, std::move(ws), std::move(rx), s->pump);
  (void)s->pump.spawn_on(strand, internal::pump_half(p, true));
  (void)s->pump.spawn_on(strand, internal::pump_half(p, false));
  co_return Connection(std::move(s));
}

bool Connection::is_open() const { return !s_->outgoing.is_closed(); }

bool Connection::stop(runtime::Duration limit) const { return s_->pump.stop(limit); }

Subscription Connection::subscribe() const { return s_->events.subscribe(); }

std::optional<runtime::ReplySender<json::Value>> Connection::forget_pending(uint64_t id) const { return s_->forget(id); }

runtime::Awaitable<void> Connection::async_wait_closed() const {
  auto s = s_;
  co_await s->outgoing.closed();
}

runtime::Awaitable<Answer> Connection::request(std::string method, json::Value params, std::optional<std::string> session,
                                          runtime::Duration limit) const {
  auto s = s_;
  uint64_t id = s->next_id.fetch_add(1);
  json::Value frame = json::Value::object();
  frame["id"] = id;
  frame["method"] = std::move(method);
  frame["params"] = std::move(params);
  if (session) frame["sessionId"] = std::move(*session);
  std::string text = json::write(frame);

  auto [tx, rx] = runtime::reply_channel<json::Value>();
  {
    std::lock_guard lk(s->pending_m);
    s->pending.insert_or_assign(id, std::move(tx));  // a slot replaced here is closed unanswered
  }
  if (!s->outgoing.send(std::move(text))) {
    (void)s->forget(id);
    co_return kit::Error{kNotConnected};
  }
  runtime::Clock::time_point deadline = runtime::Clock::now() + limit;

  // Only the reply slot is waited on, so that the reply wakes this wait directly: the end of the socket reaches
  // it too, as the socket task fails every waiting entry with the lost text once the queue is closed. A reply
  // delivered before that counts.
  std::optional<runtime::Reply<json::Value>> got = co_await rx.receive_until(deadline);
  (void)s->forget(id);
  if (!got) co_return TimedOut{};
  if (got->has_value()) co_return std::move(*got).value();
  if (got->is_error()) co_return kit::Error{got->error_text()};
  co_return kit::Error{kStopped};
}

runtime::Awaitable<kit::Result<json::Value>> Connection::send(std::string method, json::Value params) const {
  runtime::Duration limit = runtime::timings().cdp.command;
  std::string name = method;
  Answer a = co_await request(std::move(method), std::move(params), std::nullopt, limit);
  if (auto* v = std::get_if<json::Value>(&a)) co_return std::move(*v);
  if (auto* e = std::get_if<kit::Error>(&a)) co_return std::move(*e);
  co_return kit::error(unanswered_text(name, limit));
}

runtime::Awaitable<bool> Connection::close_target(std::string target_id) const {
  json::Value params = json::Value::object();
  params["targetId"] = std::move(target_id);
  Answer a = co_await request("Target.closeTarget", std::move(params), std::nullopt, runtime::timings().cdp.close_target);
  if (std::holds_alternative<json::Value>(a)) co_return true;
  if (std::holds_alternative<TimedOut>(a)) co_return false;
  co_return is_open();  // refused while connected: nothing more to do; lost: try on a later connection
}

runtime::Awaitable<kit::Result<json::Value>> Session::send(std::string method, json::Value params) const {
  runtime::Duration limit = runtime::timings().cdp.command;
  std::string name = method;
  Answer a = co_await connection.request(std::move(method), std::move(params), sessionId, limit);
  if (auto* v = std::get_if<json::Value>(&a)) co_return std::move(*v);
  if (auto* e = std::get_if<kit::Error>(&a)) co_return std::move(*e);
  co_return kit::error(unanswered_text(name, limit));
}

namespace {

runtime::Awaitable<kit::Result<CdpEvent>> next_match(Subscription& events, const std::function<bool(const CdpEvent&)>& done,
                                                 const std::string& session) {
  for (;;) {
    runtime::Received<EventPtr> r = co_await events.receive();
    if (r.missed) co_return kit::error("fell " + std::to_string(r.missed) + " events behind the browser");
    if (!r.item) co_return kit::error(kLost);
    const CdpEvent& e = **r.item;
    if (e.sessionId && *e.sessionId == session && done(e)) co_return e;
  }
}

}  // namespace

runtime::Awaitable<kit::Result<json::Value>> Session::wait_for_event(Subscription& events, std::string name,
                                                                runtime::Duration limit) const {
  auto named = [name](const CdpEvent& e) { return e.method == name; };
  auto waiting = wait_for_event_if(events, name, std::move(named), limit);
  kit::Result<CdpEvent> event = co_await std::move(waiting);
  if (!event) co_return event.error();
  co_return std::move(event->params);
}

runtime::Awaitable<kit::Result<CdpEvent>> Session::wait_for_event_if(Subscription& events, std::string name,
                                                                std::function<bool(const CdpEvent&)> done,
                                                                runtime::Duration limit) const {
  runtime::Clock::time_point deadline = runtime::Clock::now() + limit;
  auto matching = next_match(events, done, sessionId);
  auto closed = connection.async_wait_closed();
  auto either = runtime::select(std::move(matching), std::move(closed));
  auto woke = co_await runtime::timeout_at(deadline, std::move(either));
  if (!woke)
    co_return kit::error(name + " did not happen within " + std::to_string(whole_seconds(limit)) + "s");
  if (woke->index() == 1) co_return kit::error(kLost);
  co_return std::get<0>(std::move(*woke));
}

}  // namespace browser::cdp
