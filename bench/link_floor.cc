#include "bench/link_floor.h"

#include <deque>
#include <future>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "shared/tools/clock/clock.h"

namespace link_floor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = ws::stream<beast::tcp_stream>;
using asio::as_tuple;
using asio::use_awaitable;

constexpr const char* kToken = "floor-credential";

std::string authenticate_text() { return std::string(R"({"type":"authenticate","token":")") + kToken + "\"}"; }

// The gateway's side, on one thread.
class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool linked() {
    return asio::co_spawn(io_, [this]() -> asio::awaitable<bool> { co_return link_ != nullptr; }, asio::use_future)
        .get();
  }

  std::vector<std::optional<std::string>> calls_now(int count, std::chrono::milliseconds limit) {
    std::vector<std::future<std::optional<std::string>>> futures;
    for (int i = 0; i < count; ++i) futures.push_back(asio::co_spawn(io_, call(limit), asio::use_future));
    std::vector<std::optional<std::string>> answers;
    for (auto& f : futures) answers.push_back(f.get());
    return answers;
  }

 private:
  struct Pending {
    explicit Pending(asio::io_context& io) : wake(io) {}
    std::shared_ptr<Ws> ws;
    asio::steady_timer wake;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, as_tuple(use_awaitable));
    if (ec || !ws::is_upgrade(request)) co_return;
    std::string target(request.target());
    auto socket_ws = std::make_shared<Ws>(std::move(stream));
    auto [aec] = co_await socket_ws->async_accept(request, as_tuple(use_awaitable));
    if (aec) co_return;
    buffer.clear();
    auto [rec, rn] = co_await socket_ws->async_read(buffer, as_tuple(use_awaitable));
    if (rec || beast::buffers_to_string(buffer.data()).find(kToken) == std::string::npos) co_return;
    if (target == "/v1/link") {
      link_ = socket_ws;
      for (;;) {
        buffer.clear();
        auto [lec, ln] = co_await socket_ws->async_read(buffer, as_tuple(use_awaitable));
        if (lec) break;
      }
      link_ = nullptr;
      co_return;
    }
    auto at = target.find("ticket=");
    if (at == std::string::npos) co_return;
    auto it = pending_.find(target.substr(at + 7));
    if (it == pending_.end() || it->second->ws) co_return;
    it->second->ws = socket_ws;
    it->second->wake.cancel();
  }

  // Sends the queued texts on the link one after another.
  void send_on_link(std::string text) {
    outbox_.push_back(std::move(text));
    if (!writing_) write_next();
  }
  void write_next() {
    if (outbox_.empty() || !link_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    link_->text(true);
    link_->async_write(asio::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
      outbox_.pop_front();
      if (ec) {
        writing_ = false;
        return;
      }
      write_next();
    });
  }

  asio::awaitable<std::optional<std::string>> call(std::chrono::milliseconds limit) {
    if (!link_) co_return std::nullopt;
    std::string ticket = "call-" + std::to_string(next_ticket_++);
    auto pending = std::make_shared<Pending>(io_);
    pending_[ticket] = pending;
    send_on_link(R"({"kind":"call","ticket":")" + ticket + R"(","type":"open"})");
    pending->wake.expires_after(limit);
    if (!pending->ws) co_await pending->wake.async_wait(as_tuple(use_awaitable));
    pending_.erase(ticket);
    if (!pending->ws) co_return std::nullopt;
    Ws& s = *pending->ws;
    std::string request = R"({"tool":"current_time","args":{}})";
    s.binary(true);
    co_await s.async_write(asio::buffer(request), as_tuple(use_awaitable));
    co_await s.async_write(asio::buffer(std::string()), as_tuple(use_awaitable));
    beast::flat_buffer buffer;
    auto [ec, n] = co_await s.async_read(buffer, as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
    std::string answer = beast::buffers_to_string(buffer.data());
    for (;;) {  // until the client's Close
      buffer.clear();
      auto [cec, cn] = co_await s.async_read(buffer, as_tuple(use_awaitable));
      if (cec) break;
    }
    co_return answer;
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::shared_ptr<Ws> link_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::uint64_t next_ticket_ = 1;
};

// The desktop's side: a link reader that starts one call coroutine per `open`, each on a strand of its own.
class Client {
 public:
  Client(unsigned threads, std::uint16_t port) : port_(port), guard_(io_.get_executor()) {
    asio::co_spawn(asio::make_strand(io_), run_link(), asio::detached);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Client() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  asio::awaitable<std::shared_ptr<Ws>> open(std::string path) {
    auto socket = std::make_shared<Ws>(co_await asio::this_coro::executor);
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
    auto [cec] = co_await beast::get_lowest_layer(*socket).async_connect(server, as_tuple(use_awaitable));
    if (cec) co_return nullptr;
    beast::get_lowest_layer(*socket).socket().set_option(tcp::no_delay(true));
    auto [hec] = co_await socket->async_handshake("127.0.0.1:" + std::to_string(port_), path,
                                                  as_tuple(use_awaitable));
    if (hec) co_return nullptr;
    co_return socket;
  }

  asio::awaitable<void> run_link() {
    auto link = co_await open("/v1/link");
    if (!link) co_return;
    link->text(true);
    std::string text = authenticate_text();
    co_await link->async_write(asio::buffer(text), as_tuple(use_awaitable));
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await link->async_read(buffer, as_tuple(use_awaitable));
      if (ec) co_return;
      auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!message.is_object() || message.value("type", "") != "open") continue;
      asio::co_spawn(asio::make_strand(io_), serve_call(message.value("ticket", "")), asio::detached);
    }
  }

  asio::awaitable<void> serve_call(std::string ticket) {
    auto socket = co_await open("/v1/link/stream?ticket=" + ticket);
    if (!socket) co_return;
    socket->text(true);
    std::string text = authenticate_text();
    co_await socket->async_write(asio::buffer(text), as_tuple(use_awaitable));
    beast::flat_buffer buffer;
    std::string request;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await socket->async_read(buffer, as_tuple(use_awaitable));
      if (ec || n == 0) break;
      request += beast::buffers_to_string(buffer.data());
    }
    auto call = nlohmann::json::parse(request, nullptr, false);
    std::string answer;
    if (call.is_object() && call.value("tool", "") == "current_time")
      answer = tools::clock::current_time(tools::Args()).wire_form();
    socket->binary(true);
    co_await socket->async_write(asio::buffer(answer), as_tuple(use_awaitable));
    co_await socket->async_close(ws::close_reason{}, as_tuple(use_awaitable));
  }

  std::uint16_t port_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

struct Floor::Impl {
  explicit Impl(unsigned threads) : client(threads, server.port()) {}
  Server server;
  Client client;
};

Floor::Floor(unsigned client_threads) : impl_(std::make_unique<Impl>(client_threads)) {
  for (int i = 0; i < 500 && !impl_->server.linked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Floor::~Floor() = default;

bool Floor::up() const { return impl_->server.linked(); }

std::vector<std::optional<std::string>> Floor::calls_now(int count, std::chrono::milliseconds limit) {
  return impl_->server.calls_now(count, limit);
}

}  // namespace link_floor
