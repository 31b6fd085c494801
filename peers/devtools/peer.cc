#include "peers/devtools/peer.h"

#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace devtools_peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;

struct Peer::Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)), wake(stream.get_executor()) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  ws::stream<tcp::socket> stream;
  asio::steady_timer wake;  // cancelled when the outbox gains a frame
  std::deque<std::pair<std::string, bool>> outbox;
  bool ended = false;
};

struct Server {
  static asio::awaitable<void> writer(std::shared_ptr<Peer::Conn> c) {
    while (!c->ended) {
      while (!c->outbox.empty() && !c->ended) {
        auto [data, binary] = std::move(c->outbox.front());
        c->outbox.pop_front();
        c->stream.binary(binary);
        auto [ec, n] = co_await c->stream.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
          c->ended = true;
          co_return;
        }
      }
      auto [ec] = co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      c->wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
  }

  static asio::awaitable<void> session(Peer* peer, std::shared_ptr<Peer::Conn> c) {
    // The connection counts, and takes frames, from the moment its upgrade request is read: the answer that
    // completes the client's connect goes out after, so a test that has connected finds it counted.
    beast::flat_buffer request_buffer;
    beast::http::request<beast::http::string_body> request;
    auto [rec, rn] = co_await beast::http::async_read(c->stream.next_layer(), request_buffer, request,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec || !ws::is_upgrade(request)) co_return;
    {
      std::lock_guard lk(peer->m_);
      ++peer->accepted_;
      ++peer->open_;
    }
    peer->changed_.notify_all();
    peer->newest_ = c;
    auto [aec] = co_await c->stream.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      c->ended = true;
      {
        std::lock_guard lk(peer->m_);
        --peer->open_;
      }
      peer->changed_.notify_all();
      co_return;
    }
    asio::co_spawn(c->stream.get_executor(), writer(c), asio::detached);
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await c->stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      if (!c->stream.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      {
        std::lock_guard lk(peer->m_);
        peer->received_.push_back(text);
      }
      peer->changed_.notify_all();
      peer->answer(*c, text);
    }
    c->ended = true;
    c->wake.cancel();
    {
      std::lock_guard lk(peer->m_);
      --peer->open_;
    }
    peer->changed_.notify_all();
  }

  static asio::awaitable<void> accept_loop(Peer* peer) {
    for (;;) {
      auto [ec, socket] = co_await peer->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(peer->io_, session(peer, std::make_shared<Peer::Conn>(std::move(socket))), asio::detached);
    }
  }
};

Peer::Peer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Server::accept_loop(this), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Peer::~Peer() {
  io_.stop();
  thread_.join();
}

std::string Peer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/peer"; }

void Peer::on(const std::string& method, Rule rule) {
  std::lock_guard lk(m_);
  rules_[method] = std::move(rule);
}

void Peer::set_silent(bool silent) {
  std::lock_guard lk(m_);
  silent_ = silent;
}

void Peer::push(Conn& c, std::string data, bool binary) {
  if (c.ended) return;
  c.outbox.emplace_back(std::move(data), binary);
  c.wake.cancel();
}

void Peer::answer(Conn& c, const std::string& text) {
  nlohmann::json command = nlohmann::json::parse(text, nullptr, false);
  if (!command.is_object() || !command.contains("method") || !command["method"].is_string()) return;
  Rule rule;
  bool silent;
  {
    std::lock_guard lk(m_);
    auto it = rules_.find(command["method"].get<std::string>());
    if (it != rules_.end()) rule = it->second;
    silent = silent_;
  }
  std::vector<std::string> frames = rule ? rule(command) : (silent ? std::vector<std::string>{} : result(command));
  for (auto& f : frames) push(c, std::move(f), false);
}

void Peer::send(std::string text) {
  asio::post(io_, [this, text = std::move(text)]() mutable {
    if (newest_) push(*newest_, std::move(text), false);
  });
}

void Peer::send_binary(std::string data) {
  asio::post(io_, [this, data = std::move(data)]() mutable {
    if (newest_) push(*newest_, std::move(data), true);
  });
}

void Peer::drop() {
  asio::post(io_, [this] {
    if (!newest_) return;
    boost::system::error_code ignored;
    newest_->ended = true;
    newest_->stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    newest_->stream.next_layer().close(ignored);
    newest_->wake.cancel();
  });
}

void Peer::stop_listening() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<std::string> Peer::received() const {
  std::lock_guard lk(m_);
  return received_;
}

bool Peer::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return changed_.wait_for(lk, limit, [&] { return received_.size() >= n; });
}

int Peer::open_connections() const {
  std::lock_guard lk(m_);
  return open_;
}

int Peer::connections() const {
  std::lock_guard lk(m_);
  return accepted_;
}

std::vector<std::string> Peer::result(const nlohmann::json& command, nlohmann::json result) {
  nlohmann::json reply = {{"id", command.value("id", nlohmann::json())}, {"result", std::move(result)}};
  return {reply.dump()};
}

std::vector<std::string> Peer::error(const nlohmann::json& command, const std::string& message) {
  nlohmann::json reply = {{"id", command.value("id", nlohmann::json())},
                          {"error", {{"code", -32000}, {"message", message}}}};
  return {reply.dump()};
}

}  // namespace devtools_peer
