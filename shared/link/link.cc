#include "shared/link/link.h"

#include <algorithm>

#include "shared/json/record.h"
#include "shared/kit/log.h"
#include "shared/link/calls.h"
#include "shared/link/internal/websocket.h"
#include "shared/runtime/queue.h"
#include "shared/runtime/select.h"
#include "shared/runtime/task.h"
#include "shared/runtime/threads.h"
#include "shared/runtime/time.h"
#include "shared/runtime/timings.h"
#include "shared/tools/context.h"
#include "shared/tools/dispatch.h"

namespace gateway_link {
namespace {

void log(std::string_view text) { kit::log("link", text); }

// What decides the step after a connection.
enum class LinkOutcome { open, reconnect_now, renew_then_back_off, back_off };

// A message from the gateway on `/v1/link`.
struct Request {
  std::string type;
  std::string ticket;
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
};

kit::Status read_into(const json::Value& v, Request& r) {
  if (!v.is_object()) return json::invalid_type(v, "struct Request");
  json::Record rec(v, "Request");
  rec.required("type", r.type).optional("ticket", r.ticket).optional("kind", r.kind).optional("host", r.host)
      .optional("port", r.port);
  return rec.finish();
}

// The writer task of one connection: sends each queued text as one Text frame, in order.
boost::asio::awaitable<void> forward_outgoing(std::shared_ptr<internal::WebSocket> socket,
                                              rt::QueueReceiver<std::string> queue) {
  while (std::optional<std::string> text = co_await queue.receive()) {
    bool sent = co_await socket->async_write(std::move(*text), false);
    if (!sent) co_return;
  }
}

// Cancels the writer when the connection ends in the ordinary way; lets it run on when the link task
// itself is cancelled (it then ends once no sender of its queue is left).
struct WriterGuard {
  rt::TaskHandle<void> handle;
  ~WriterGuard() { handle.detach(); }
};

}  // namespace

LinkState::LinkState(std::function<void()> needs_token, std::function<void(bool)> state,
                     std::optional<rt::Executor> ex, std::shared_ptr<tools::Context> context)
    : on_needs_token(std::move(needs_token)),
      on_state(std::move(state)),
      executor(ex ? *ex : rt::runtime().executor()),
      tools(context ? std::move(context) : tools::make_context(std::nullopt)) {}

std::string websocket_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.substr(0, 8) == "https://") return "wss://" + std::string(base.substr(8));
  if (base.substr(0, 7) == "http://") return "ws://" + std::string(base.substr(7));
  return "wss://" + std::string(base);
}

std::string LinkMessage::encode() const {
  json::ObjectWriter w;
  w.field("type", type);
  if (!token.empty()) w.field("token", token);
  if (!ticket.empty()) w.field("ticket", ticket);
  if (!reason.empty()) w.field("reason", reason);
  if (runs) w.field("runs", *runs);
  return w.finish();
}

std::string authenticate_text(std::string_view credential) {
  return LinkMessage{.type = "authenticate", .token = std::string(credential), .runs = tools::runs_table()}.encode();
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void start(LinkState& state, std::string base_url, std::string credential) {
  bool differs;
  {
    std::lock_guard lk(state.credential_lock);
    differs = state.credential != credential;
  }
  {
    std::lock_guard lk(state.base_url_lock);
    state.base_url = std::move(base_url);
  }
  {
    std::lock_guard lk(state.credential_lock);
    state.credential = std::move(credential);
  }
  if (state.is_running.exchange(true)) {
    if (differs) {
      log("a replacement credential: reconnecting on it");
      state.replaced.notify_waiters();
    }
    log("a fresh credential, for the link already running");
    state.arrived.notify_waiters();
    return;
  }
  log("starting");
  auto handle = rt::spawn(state.executor, run_link(state.shared_from_this()));
  std::lock_guard lk(state.task_lock);
  state.task = std::move(handle);
}

void stop(LinkState& state) {
  {
    std::lock_guard lk(state.credential_lock);
    state.credential.clear();
  }
  rt::TaskHandle<void> handle;
  {
    std::lock_guard lk(state.task_lock);
    handle = std::move(state.task);
  }
  handle.cancel();
  handle = rt::TaskHandle<void>();
  state.is_running.store(false);
  if (state.is_up.exchange(false)) state.on_state(false);
}

boost::asio::awaitable<void> run_link(std::shared_ptr<LinkState> state) {
  auto delay = rt::timings().link.first_retry;
  for (;;) {
    std::string base, credential;
    {
      std::lock_guard a(state->base_url_lock);
      std::lock_guard b(state->credential_lock);
      base = state->base_url;
      credential = state->credential;
    }
    if (credential.empty()) {
      log("stopped: there is no credential");
      state->is_running.store(false);
      co_return;
    }
    std::string url = websocket_base(base) + "/v1/link";
    log("connecting to " + url);
    bool was_linked = false;
    LinkOutcome outcome = LinkOutcome::open;
    auto connected = co_await internal::async_connect(url);
    co_await rt::stop_if_cancelled();  // stopped while connecting: nothing more, not even a log line
    if (!connected) {
      log("could not connect: " + connected.error().text);
      outcome = LinkOutcome::back_off;
    } else {
      std::shared_ptr<internal::WebSocket> socket = std::move(*connected);
      socket->no_delay();
      if (!co_await socket->async_write(authenticate_text(credential), false)) {
        outcome = LinkOutcome::back_off;
      } else {
        auto [sender, receiver] = rt::unbounded_queue<std::string>();
        WriterGuard writer{rt::spawn(state->executor, forward_outgoing(socket, std::move(receiver)))};
        for (;;) {
          auto next = co_await rt::select(socket->async_read(), state->replaced.wait());
          if (next.index() == 1) {
            log("reconnecting with the replacement credential");
            break;
          }
          internal::Frame frame = std::get<0>(std::move(next));
          if (frame.kind == internal::FrameKind::close || frame.kind == internal::FrameKind::error) {
            outcome = was_linked ? LinkOutcome::back_off : LinkOutcome::renew_then_back_off;
            break;
          }
          if (frame.kind != internal::FrameKind::text) continue;
          auto parsed = json::parse(frame.data);
          if (!parsed) continue;
          auto message = json::read_as<Request>(*parsed);
          if (!message) continue;
          if (message->type == "linked") {
            was_linked = true;
            log("linked");
            if (!state->is_up.exchange(true)) state->on_state(true);
          } else if (message->type == "renew") {
            log("the gateway asked for a fresh credential");
            state->on_needs_token();
          } else if (message->type == "open") {
            OpenRequest open{message->ticket, message->kind, message->host, message->port};
            rt::spawn_detached(state->executor, serve_open(state->tools, base, credential, std::move(open), sender));
          }
        }
        sender.release();
        writer.handle.cancel();
        if (state->is_up.exchange(false)) state->on_state(false);
        log(was_linked ? "the link closed" : "the credential was refused");
        if (outcome == LinkOutcome::open)
          outcome = was_linked ? LinkOutcome::reconnect_now : LinkOutcome::renew_then_back_off;
      }
    }
    if (outcome == LinkOutcome::reconnect_now) {
      delay = rt::timings().link.first_retry;
      continue;
    }
    if (outcome == LinkOutcome::renew_then_back_off) state->on_needs_token();
    auto pause = co_await rt::select(rt::sleep(delay), state->arrived.wait());
    if (pause.index() == 0) {
      delay = std::min(delay * 2, rt::timings().link.max_retry);
    } else {
      log("a credential arrived; connecting now");
      delay = rt::timings().link.first_retry;
    }
  }
}

}  // namespace gateway_link
