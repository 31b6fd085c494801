#include "peers/relay/relay.h"

#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <deque>
#include <future>
#include <map>
#include <optional>

#include "base/kit/text.h"

namespace relay_standin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

// The relay's copy of the signing context of register answers (the desktop has its own).
constexpr std::string_view kRegisterContext = "Qel Orvane relay reg 1";
constexpr auto kAcceptWait = std::chrono::seconds(10);

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string relay_id_of(std::string_view key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return kit::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value of `key` in the query of `target`, or nothing.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (!pair.starts_with(std::string(key) + "=")) continue;
    std::string_view raw = pair.substr(key.size() + 1);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
        out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Everything below runs on the relay's one io thread, except the record (behind its lock).
struct Relay::Impl {
  struct Desktop {
    std::shared_ptr<Ws> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    bool kicked = false;  // ends with a Close frame and a reset (Drop::close_then_reset)
  };
  struct Pending {
    std::shared_ptr<Ws> phone;
    std::shared_ptr<Ws> desktop;  // set by the accept connection
    asio::steady_timer arrived;
    explicit Pending(asio::any_io_executor ex) : arrived(ex) {}
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<int> socket_buffers{0};  // bytes; 0 leaves the system's sizes
  std::map<std::string, std::vector<std::shared_ptr<Desktop>>> desktops;  // by relay id
  std::map<std::string, std::shared_ptr<Pending>> pending;                 // by ticket
  std::vector<std::weak_ptr<Ws>> joined;  // the desktops' sides of joined phone connections

  mutable std::mutex mu;  // guards what follows
  mutable std::condition_variable changed;
  Record rec;
  bool stopping = false;
  Behaviour behaviour = Behaviour::normal;
  std::string next_ticket;

  Behaviour current_behaviour() {
    std::lock_guard lock(mu);
    return behaviour;
  }
  std::string take_ticket() {
    std::lock_guard lock(mu);
    return std::exchange(next_ticket, std::string());
  }

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f(rec);
    }
    changed.notify_all();
  }

  void send(const std::shared_ptr<Desktop>& d, std::string text) {
    d->outbox.push_back(std::move(text));
    if (d->writing) return;
    d->writing = true;
    asio::co_spawn(io, drain(d), asio::detached);
  }
  asio::awaitable<void> drain(std::shared_ptr<Desktop> d) {
    while (!d->outbox.empty()) {
      std::string text = std::move(d->outbox.front());
      d->outbox.pop_front();
      d->ws->text(true);
      auto [ec, n] = co_await d->ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    d->outbox.clear();
    d->writing = false;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (int bytes = socket_buffers.load(); bytes > 0) {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
        // What the relay takes in is bounded by the window it offers, not by a small receive buffer: many small
        // frames fill a receive buffer past its size before the window closes, the system then drops what the
        // peer sent inside the window and ignores the acknowledgements on the peer's later frames, and what the
        // relay sends that peer stalls until retransmission timers that back off to half a minute and more.
        (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_WINDOW_CLAMP, &bytes, sizeof bytes);
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::tcp_stream stream(std::move(socket));
    auto [rec_ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (rec_ec || !websocket::is_upgrade(req)) co_return;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (path == "/v1/desktop" && current_behaviour() == Behaviour::close_at_once) {
      update([](Record& r) { ++r.connections; });
      co_return;  // the TCP connection ends here
    }
    auto ws = std::make_shared<Ws>(std::move(stream));
    // Beast cuts every message longer than its 4 KiB write buffer into frames of that size, each sent on its
    // own; a sealed part (at most 65,535 bytes) goes out as one frame.
    ws->write_buffer_bytes(65536);
    auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    if (path == "/v1/desktop") co_await desktop(ws);
    else if (path == "/v1/phone") co_await phone(ws, query_value(target, "id").value_or(""));
    else if (path == "/v1/desktop/accept") co_await accept(ws, target);
  }

  asio::awaitable<std::optional<std::string>> read_text(Ws& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> close(Ws& ws, websocket::close_code code, std::string reason) {
    websocket::close_reason why(code, reason);
    auto [ec] = co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  // Checks a register answer; the relay id it registers, or why not.
  std::string check_register(const std::string& text, const std::string& nonce, std::string& id) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object()) return "not a JSON object";
    if (msg.value("type", "") != "register") return "not a register message";
    if (!msg.contains("v") || msg["v"] != 1) return "not version 1";
    if (!msg.contains("key") || !msg["key"].is_string() || !msg.contains("sig") || !msg["sig"].is_string())
      return "no key or signature";
    auto key = kit::base64url_decode(msg["key"].get<std::string>());
    auto sig = kit::base64url_decode(msg["sig"].get<std::string>());
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return "a key that is not 32 bytes";
    if (!sig || sig->size() != crypto_sign_BYTES) return "a signature that is not 64 bytes";
    std::string signed_text = std::string(kRegisterContext) + nonce;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0)
      return "a signature that does not verify";
    id = relay_id_of(*key);
    return "";
  }

  asio::awaitable<void> desktop(std::shared_ptr<Ws> ws) {
    update([](Record& r) { ++r.connections; });
    Behaviour b = current_behaviour();
    if (b == Behaviour::silent) {
      co_await read_text(*ws);  // until the desktop gives up
      co_return;
    }
    std::string nonce = random_bytes(32);
    nlohmann::json challenge = {{"type", "challenge"}, {"nonce", kit::base64url_encode(nonce)}};
    if (b == Behaviour::no_nonce) challenge.erase("nonce");
    if (b == Behaviour::padded_nonce) challenge["nonce"] = kit::base64url_encode(nonce) + "=";
    if (b == Behaviour::not_a_challenge) challenge = {{"type", "hello"}};
    std::string first = challenge.dump();
    ws->text(true);
    auto [wec, wn] = co_await ws->async_write(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return;
    auto answer = co_await read_text(*ws);
    if (!answer) co_return;
    std::string id;
    std::string fault = check_register(*answer, nonce, id);
    update([&](Record& r) {
      r.registers.push_back(*answer);
      if (!fault.empty()) r.refused.push_back(fault);
    });
    if (!fault.empty()) {
      co_await close(*ws, websocket::close_code::policy_error, fault);
      co_return;
    }
    std::string reply = nlohmann::json{{"id", b == Behaviour::wrong_id ? relay_id_of("someone else") : id}}.dump();
    auto d = std::make_shared<Desktop>();
    d->ws = ws;
    send(d, reply);
    desktops[id].push_back(d);
    update([](Record& r) {
      ++r.registrations;
      ++r.registered_now;
    });
    // The registration lasts until the desktop goes or is kicked; what it sends is not read for anything.
    for (;;) {
      auto got = co_await read_text(*ws);
      if (!got) break;
    }
    if (d->kicked) co_await kick(*ws);
    std::erase(desktops[id], d);
    update([](Record& r) { --r.registered_now; });
  }

  asio::awaitable<void> phone(std::shared_ptr<Ws> ws, std::string id) {
    auto found = desktops.find(id);
    if (found == desktops.end() || found->second.empty()) {
      co_await close(*ws, websocket::close_code::try_again_later, "that computer is not connected");
      co_return;
    }
    std::string ticket = take_ticket();
    if (ticket.empty()) ticket = kit::base64url_encode(random_bytes(24));
    auto p = std::make_shared<Pending>(io.get_executor());
    p->phone = ws;
    p->arrived.expires_after(kAcceptWait);
    pending[ticket] = p;
    send(found->second.back(), nlohmann::json{{"type", "phone"}, {"ticket", ticket}}.dump());
    auto [ec] = co_await p->arrived.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    pending.erase(ticket);
    if (!p->desktop) {
      co_await close(*ws, websocket::close_code::try_again_later, "the computer did not answer");
      co_return;
    }
    std::erase_if(joined, [](const std::weak_ptr<Ws>& w) { return w.expired(); });
    joined.push_back(p->desktop);
    asio::co_spawn(io, pump(p->desktop, ws), asio::detached);
    co_await pump(ws, p->desktop);
  }

  asio::awaitable<void> accept(std::shared_ptr<Ws> ws, std::string target) {
    update([&](Record& r) { r.accept_targets.push_back(target); });
    auto ticket = query_value(target, "ticket");
    auto found = ticket ? pending.find(*ticket) : pending.end();
    if (found == pending.end() || found->second->desktop) {
      co_await close(*ws, websocket::close_code::policy_error, "no phone waits with that ticket");
      co_return;
    }
    found->second->desktop = ws;
    found->second->arrived.cancel();
    co_return;  // the phone's side runs the join; `ws` lives in its pending record
  }

  // Sends a Close frame (1000, "kick") on the connection underneath `ws`, whose reads have ended, waits for the
  // desktop's answer and then resets the connection instead of closing it in turn.
  asio::awaitable<void> kick(Ws& ws) {
    tcp::socket& socket = beast::get_lowest_layer(ws).socket();
    // A server's frame is not masked: FIN and the Close opcode, the length, the code (big-endian), the reason.
    static constexpr unsigned char kClose[] = {0x88, 6, 0x03, 0xe8, 'k', 'i', 'c', 'k'};
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kClose), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (!wec) {
      std::array<char, 64> answer;  // the desktop's Close frame
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      (void)rec;
      (void)rn;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Copies every frame from `from` to `to` as it came; when `from` ends, closes `to`.
  asio::awaitable<void> pump(std::shared_ptr<Ws> from, std::shared_ptr<Ws> to) {
    beast::flat_buffer buffer;  // one for every frame: its memory stays, grown to the largest frame
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await from->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      to->binary(from->got_binary());
      auto [wec, wn] = co_await to->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) break;
    }
    if (to->is_open()) co_await close(*to, websocket::close_code::normal, "the other side left");
  }

  void drop(Drop how) {
    for (auto& [id, list] : desktops) {
      for (auto& d : list) {
        if (how == Drop::close) {
          auto ws = d->ws;
          asio::co_spawn(io, close(*ws, websocket::close_code::going_away, "maintenance"),
                        [ws](std::exception_ptr) {});
        } else if (how == Drop::close_then_reset) {
          d->kicked = true;
          beast::get_lowest_layer(*d->ws).cancel();  // ends the registration's read; kick() follows
        } else {
          boost::system::error_code ignored;
          beast::get_lowest_layer(*d->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(*d->ws).socket().close(ignored);
        }
      }
    }
  }
};

void Relay::set_socket_buffers(int bytes) { impl_->socket_buffers = bytes; }

Relay::Relay(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) {
    error_ = "libsodium could not start";
    return;
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(128, ec);
  if (ec) {
    error_ = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return;
  }
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Relay::~Relay() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
}

void Relay::set_behaviour(Behaviour b) {
  std::lock_guard lock(impl_->mu);
  impl_->behaviour = b;
}

void Relay::set_next_ticket(std::string ticket) {
  std::lock_guard lock(impl_->mu);
  impl_->next_ticket = std::move(ticket);
}

Record Relay::record() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

bool Relay::wait_for(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->rec); });
}

void Relay::drop_registrations(Drop how) {
  asio::post(impl_->io, [impl = impl_.get(), how] { impl->drop(how); });
}

void Relay::cut_joined() {
  std::promise<void> cut;
  asio::post(impl_->io, [impl = impl_.get(), &cut] {
    for (auto& w : impl->joined) {
      if (auto ws = w.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      }
    }
    cut.set_value();
  });
  cut.get_future().wait();
}

void Relay::send_to_desktops(const std::string& text) {
  asio::post(impl_->io, [impl = impl_.get(), text] {
    for (auto& [id, list] : impl->desktops)
      for (auto& d : list) impl->send(d, text);
  });
}

void Relay::wait() const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->stopping; });
}

}  // namespace relay_standin
