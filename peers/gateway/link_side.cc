#include "peers/gateway/link_side.h"

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

namespace standin {
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace std::chrono_literals;

namespace {

// A wake-up for one coroutine on the io thread: a timer that wait() sleeps on and wake() cancels.
struct Signal {
  explicit Signal(asio::io_context& io) : timer(io) {}
  asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void wake() { timer.cancel(); }
  asio::steady_timer timer;
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The `ticket` query parameter of a request target.
std::string ticket_of(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 7) == "ticket=") return percent_decode(pair.substr(7));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

// One accepted /v1/link connection and its writer queue ("" followed by close = a Close frame).
struct LinkHub::Link {
  explicit Link(asio::io_context& io, std::shared_ptr<WsStream> s) : ws(std::move(s)), signal(io) {}
  std::shared_ptr<WsStream> ws;
  std::deque<std::optional<std::string>> outbox;  // none: send a Close frame
  Signal signal;
  bool open = true;
};

// One `open` waiting for its stream socket or its refusal.
struct LinkHub::Pending {
  explicit Pending(asio::io_context& io) : signal(io) {}
  std::shared_ptr<WsStream> ws;
  std::optional<std::string> refused;
  Signal signal;
};

LinkHub::LinkHub(asio::io_context& io, std::string token, RecordLimits records, std::size_t first_message_bytes)
    : io_(io),
      token_(std::move(token)),
      first_message_bytes_(first_message_bytes),
      link_authentications_(records),
      stream_authentications_(records),
      stream_targets_(records),
      refused_(records) {}

Snapshot LinkHub::snapshot() const {
  Snapshot s = state_;
  s.link_authentications = link_authentications_.list();
  s.stream_authentications = stream_authentications_.list();
  s.stream_targets = stream_targets_.list();
  s.refused = refused_.list();
  return s;
}

asio::awaitable<void> LinkHub::serve(beast::tcp_stream socket, HttpRequest request) {
  std::string target(request.target());
  auto stream = std::make_shared<WsStream>(std::move(socket));
  auto [ec] = co_await stream->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  bound_until_authenticated(*stream, first_message_bytes_);
  if (target == "/v1/link") {
    co_await serve_link(stream);
  } else {
    stream_targets_.add(target);
    co_await serve_stream(stream, ticket_of(target));
  }
}

asio::awaitable<void> LinkHub::serve_link(std::shared_ptr<WsStream> stream) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await stream->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string first = beast::buffers_to_string(buffer.data());
  link_authentications_.add(first);
  auto message = nlohmann::json::parse(first, nullptr, false);
  bool accepted = !refuse_ && text_field(message, "type") == "authenticate" && text_field(message, "token") == token_ &&
                  message.contains("runs");
  if (!accepted) {
    // The Close waits for the reply within what is left of the time limit.
    co_await stream->async_close(ws::close_code::policy_error, asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  authenticated(*stream);
  auto link = std::make_shared<Link>(io_, stream);
  links_.push_back(link);
  ++state_.open_links;
  ++state_.accepted;
  link->outbox.push_back(R"({"type":"linked"})");
  // The writer: drains the outbox, ending with a Close frame when asked.
  asio::co_spawn(io_, [](std::shared_ptr<Link> l) -> asio::awaitable<void> {
    while (l->open) {
      while (!l->outbox.empty()) {
        auto item = std::move(l->outbox.front());
        l->outbox.pop_front();
        if (!item) {
          co_await l->ws->async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        l->ws->text(true);
        auto [wec, wn] = co_await l->ws->async_write(asio::buffer(*item), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      co_await l->signal.wait(std::chrono::steady_clock::now() + 1h);
    }
  }(link), asio::detached);
  for (;;) {
    buffer.clear();
    auto [rec, rn] = co_await stream->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    std::string text = beast::buffers_to_string(buffer.data());
    auto m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_object() && m.value("type", "") == "refused") {
      refused_.add(text);
      if (auto it = pending_.find(m.value("ticket", "")); it != pending_.end()) {
        it->second->refused = m.value("reason", "");
        it->second->signal.wake();
      }
    }
  }
  link->open = false;
  link->signal.wake();
  std::erase(links_, link);
  --state_.open_links;
}

asio::awaitable<void> LinkHub::serve_stream(std::shared_ptr<WsStream> stream, std::string ticket) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await stream->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string first = beast::buffers_to_string(buffer.data());
  stream_authentications_.add(first);
  auto message = nlohmann::json::parse(first, nullptr, false);
  auto it = pending_.find(ticket);
  bool accepted = text_field(message, "token") == token_ && it != pending_.end() && !it->second->ws;
  if (!accepted) {
    // The Close waits for the reply within what is left of the time limit.
    co_await stream->async_close(ws::close_code::policy_error, asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  authenticated(*stream);
  it->second->ws = stream;
  it->second->signal.wake();
}

void LinkHub::drop() {
  for (auto& l : links_) {
    l->outbox.push_back(std::nullopt);
    l->signal.wake();
  }
}

void LinkHub::send(const std::string& text) {
  for (auto& l : links_) {
    l->outbox.push_back(text);
    l->signal.wake();
  }
}

std::shared_ptr<LinkHub::Pending> LinkHub::open(const std::string& open_text, const std::string& ticket) {
  if (links_.empty()) return nullptr;
  auto p = std::make_shared<Pending>(io_);
  pending_[ticket] = p;
  links_.front()->outbox.push_back(open_text);
  links_.front()->signal.wake();
  return p;
}

asio::awaitable<std::optional<std::string>> LinkHub::call(CallScript script, std::chrono::milliseconds limit) {
  std::string ticket = script.ticket.empty() ? "call-" + std::to_string(next_ticket_++) : script.ticket;
  nlohmann::json open_message = {{"type", "open"}, {"ticket", ticket}, {"kind", "call"}};
  auto p = open(open_message.dump(), ticket);
  if (!p) co_return std::nullopt;  // no link to ask
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!p->ws && std::chrono::steady_clock::now() < deadline) co_await p->signal.wait(deadline);
  pending_.erase(ticket);
  if (!p->ws) co_return std::nullopt;
  auto& s = *p->ws;
  for (auto& f : script.frames) {
    s.binary(!f.text);
    co_await s.async_write(asio::buffer(f.data), asio::as_tuple(asio::use_awaitable));
  }
  if (script.end_marker) {
    s.binary(true);
    co_await s.async_write(asio::buffer(std::string()), asio::as_tuple(asio::use_awaitable));
  }
  if (script.close_after) {
    co_await s.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }
  beast::flat_buffer buffer;
  std::optional<std::string> answer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await s.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (s.got_binary()) {
      answer = beast::buffers_to_string(buffer.data());
      break;
    }
  }
  // The desktop closes after its answer; read on until it has.
  for (int i = 0; answer && i < 4; ++i) {
    buffer.clear();
    auto [ec, n] = co_await s.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  co_return answer;
}

asio::awaitable<RelayResult> LinkHub::relay(std::string host, std::uint16_t port, std::vector<std::string> chunks,
                                           std::chrono::milliseconds limit) {
  std::string ticket = "relay-" + std::to_string(next_ticket_++);
  nlohmann::json open_message = {{"type", "open"}, {"ticket", ticket}, {"kind", "tcp"}, {"host", host}, {"port", port}};
  auto p = open(open_message.dump(), ticket);
  if (!p) co_return RelayResult{};  // no link to ask
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!p->ws && !p->refused && std::chrono::steady_clock::now() < deadline) co_await p->signal.wait(deadline);
  pending_.erase(ticket);
  RelayResult result;
  result.refused = p->refused;
  if (!p->ws) co_return result;
  auto& s = *p->ws;
  s.binary(true);
  for (auto& c : chunks) co_await s.async_write(asio::buffer(c), asio::as_tuple(asio::use_awaitable));
  co_await s.async_write(asio::buffer(std::string()), asio::as_tuple(asio::use_awaitable));
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await s.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!s.got_binary()) continue;
    if (n == 0) {
      result.ended = true;
      break;
    }
    result.received += beast::buffers_to_string(buffer.data());
  }
  co_await s.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
  co_return result;
}

template <class F>
auto LinkHub::on_io(F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io_, [&task] { task(); });
  return result.get();
}

Snapshot LinkHub::snapshot_now() {
  return on_io([this] { return snapshot(); });
}
void LinkHub::set_token_now(std::string token) {
  on_io([this, &token] { token_ = token; });
}
void LinkHub::set_refuse_now(bool refuse) {
  on_io([this, refuse] { refuse_ = refuse; });
}
void LinkHub::drop_now() {
  on_io([this] { drop(); });
}
void LinkHub::send_now(std::string text) {
  on_io([this, &text] { send(text); });
}

std::vector<std::optional<std::string>> LinkHub::calls_now(std::vector<CallScript> scripts,
                                                           std::chrono::milliseconds limit) {
  std::vector<std::future<std::optional<std::string>>> futures;
  for (auto& s : scripts) futures.push_back(asio::co_spawn(io_, call(std::move(s), limit), asio::use_future));
  std::vector<std::optional<std::string>> answers;
  for (auto& f : futures) answers.push_back(f.get());
  return answers;
}

RelayResult LinkHub::relay_now(std::string host, std::uint16_t port, std::vector<std::string> chunks,
                               std::chrono::milliseconds limit) {
  return asio::co_spawn(io_, relay(std::move(host), port, std::move(chunks), limit), asio::use_future).get();
}

}  // namespace standin
