#include "shared/link/link.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/record.h"
#include "base/kit/log.h"
#include "shared/link/calls.h"
#include "base/net/websocket.h"
#include "base/runtime/queue.h"
#include "base/runtime/select.h"
#include "base/runtime/task.h"
#include "base/runtime/threads.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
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
boost::asio::awaitable<void> forward_outgoing(std::shared_ptr<net::WebSocket> socket,
                                              runtime::QueueReceiver<std::string> queue) {
  while (std::optional<std::string> text = co_await queue.receive()) {
    bool sent = co_await socket->async_write(std::move(*text), false);
    if (!sent) co_return;
  }
}

}  // namespace

boost::asio::awaitable<kit::Result<std::shared_ptr<net::WebSocket>>> open_socket(std::string url) {
  return net::async_connect(std::move(url), runtime::timings().link.socket);
}

LinkState::LinkState(std::function<void()> needs_token, std::function<void(bool)> state,
                     std::optional<runtime::Executor> ex, Connector connect, std::shared_ptr<tools::Context> context,
                     PauseClock clock)
    : on_needs_token(std::move(needs_token)),
      on_state(std::move(state)),
      connect_(connect ? std::move(connect) : Connector(open_socket)),
      tools_(context ? std::move(context) : tools::make_context(std::nullopt)),
      clock_{clock.now ? std::move(clock.now) : runtime::Clock::now,
             clock.sleep_until ? std::move(clock.sleep_until) : runtime::sleep_until},
      tasks_(ex ? *ex : runtime::runtime().executor()) {}

std::string LinkState::base_url() const {
  std::lock_guard lk(base_url_lock_);
  return base_url_;
}

std::string LinkState::credential() const {
  std::lock_guard lk(credential_lock_);
  return credential_;
}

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

void LinkState::start(std::string base_url, std::string credential) {
  bool differs;
  {
    std::lock_guard lk(credential_lock_);
    differs = credential_ != credential;
  }
  {
    std::lock_guard lk(base_url_lock_);
    base_url_ = std::move(base_url);
  }
  {
    std::lock_guard lk(credential_lock_);
    credential_ = std::move(credential);
  }
  starts_.fetch_add(1);
  {
    std::lock_guard lk(task_lock_);
    if (!is_running_.exchange(true)) {
      if (tasks_.is_closed()) {  // shut down for the exit: nothing starts again
        is_running_.store(false);
        return;
      }
      log("starting");
      task_ = tasks_.spawn(run_link(shared_from_this(), ++generation_));
      return;
    }
  }
  if (differs) {
    log("a replacement credential: reconnecting on it");
    replaced_.notify_waiters();
  }
  log("a fresh credential, for the link already running");
  arrived_.notify_waiters();
}

void LinkState::stop() {
  {
    std::lock_guard lk(credential_lock_);
    credential_.clear();
  }
  runtime::GroupTask task;
  {
    std::lock_guard lk(task_lock_);
    task = std::exchange(task_, runtime::GroupTask());
    ++generation_;  // the task taken out, should it run on until its cancellation lands, is no longer the link's
    is_running_.store(false);
  }
  task.cancel();
  if (is_up_.exchange(false)) on_state(false);
}

bool LinkState::shutdown(runtime::Duration limit) {
  stop();
  return tasks_.stop(limit);
}

boost::asio::awaitable<void> LinkState::read_link(std::shared_ptr<LinkState> state,
                                                  std::shared_ptr<net::WebSocket> socket, std::string base,
                                                  std::string credential, runtime::QueueSender<std::string> sender,
                                                  bool& was_linked) {
  for (;;) {
    net::Frame frame = co_await socket->async_read();
    // A failed read is not logged: the connection's end is, by the link task, unless it was cancelled (a stop,
    // the exit), which ends the read with an error too and must log nothing.
    if (frame.kind == net::FrameKind::close || frame.kind == net::FrameKind::error) co_return;
    if (frame.kind != net::FrameKind::text) continue;
    auto parsed = json::parse(frame.data);
    if (!parsed) continue;
    auto message = json::read_as<Request>(*parsed);
    if (!message) continue;
    if (message->type == "linked") {
      was_linked = true;
      log("linked");
      if (!state->is_up_.exchange(true)) state->on_state(true);
    } else if (message->type == "renew") {
      log("the gateway asked for a fresh credential");
      state->on_needs_token();
    } else if (message->type == "open") {
      OpenRequest open{message->ticket, message->kind, message->host, message->port};
      state->tasks_.spawn(serve_open(state->tools_, base, credential, std::move(open), sender, state->tasks_));
    }
  }
}

boost::asio::awaitable<void> LinkState::run_link(std::shared_ptr<LinkState> state, std::uint64_t generation) {
  // Begins on a later turn of its strand, never inside the start() that holds task_lock_ while starting it.
  boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(strand, boost::asio::use_awaitable);
  auto delay = runtime::timings().link.first_retry;
  for (;;) {
    std::string base, credential;
    {
      std::lock_guard a(state->base_url_lock_);
      std::lock_guard b(state->credential_lock_);
      base = state->base_url_;
      credential = state->credential_;
    }
    if (credential.empty()) {
      // Decided under task_lock_, against a start() that gives a credential just now (it finds the task still
      // running and starts none) and a stop() that has already let this task go (it must end without a word).
      std::lock_guard lk(state->task_lock_);
      if (state->generation_ != generation) co_return;
      if (state->credential().empty()) {
        log("stopped: there is no credential");
        state->is_running_.store(false);
        co_return;
      }
      continue;
    }
    std::string url = websocket_base(base) + "/v1/link";
    log("connecting to " + url);
    bool was_linked = false;
    LinkOutcome outcome = LinkOutcome::open;
    auto connected = co_await state->connect_(url);
    co_await runtime::stop_if_cancelled();  // stopped while connecting: nothing more, not even a log line
    if (!connected) {
      log("could not connect: " + connected.error().text);
      outcome = LinkOutcome::back_off;
    } else {
      std::shared_ptr<net::WebSocket> socket = std::move(*connected);
      if (!co_await socket->async_write(authenticate_text(credential), false)) {
        outcome = LinkOutcome::back_off;
      } else {
        auto [sender, receiver] = runtime::unbounded_queue<std::string>();
        // Cancelled when the connection ends in the ordinary way; a cancelled link task leaves it to end
        // once no sender of its queue is left.
        runtime::GroupTask writer = state->tasks_.spawn(forward_outgoing(socket, std::move(receiver)));
        // One select for the whole connection, not one per message: the reading ends only with the connection.
        auto next = co_await runtime::select(read_link(state, socket, base, credential, sender, was_linked),
                                        state->replaced_.wait());
        if (next.index() == 1) {
          log("reconnecting with the replacement credential");
        } else {
          outcome = was_linked ? LinkOutcome::back_off : LinkOutcome::renew_then_back_off;
        }
        sender.release();
        writer.cancel();
        if (state->is_up_.exchange(false)) state->on_state(false);
        log(was_linked ? "the link closed" : "the credential was refused");
        if (outcome == LinkOutcome::open)
          outcome = was_linked ? LinkOutcome::reconnect_now : LinkOutcome::renew_then_back_off;
      }
    }
    if (outcome == LinkOutcome::reconnect_now) {
      delay = runtime::timings().link.first_retry;
      continue;
    }
    if (outcome == LinkOutcome::renew_then_back_off) state->on_needs_token();
    // Only a credential given after the pause began ends it early: the start() that replaced the credential
    // (and so caused this pause) also announces an arrival, which must not cut the pause short.
    const std::uint64_t starts_seen = state->starts_.load();
    const auto resume_at = state->clock_.now() + delay;
    for (;;) {
      auto pause = co_await runtime::select(state->clock_.sleep_until(resume_at), state->arrived_.wait());
      if (pause.index() == 0) {
        delay = std::min(delay * 2, runtime::timings().link.max_retry);
        break;
      }
      if (state->starts_.load() != starts_seen) {
        log("a credential arrived; connecting now");
        delay = runtime::timings().link.first_retry;
        break;
      }
    }
  }
}

}  // namespace gateway_link
