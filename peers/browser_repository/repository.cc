#include "peers/browser_repository/repository.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <istream>

namespace standin {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

BrowserRepository::BrowserRepository() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

BrowserRepository::~BrowserRepository() {
  ioc_.stop();
  thread_.join();
}

void BrowserRepository::publish(const std::string& path, std::string bytes, Behaviour behaviour) {
  std::lock_guard lock(mu_);
  files_["/browser/" + path] = File{std::move(bytes), behaviour};
}

void BrowserRepository::redirect(const std::string& path, std::string location) {
  publish(path, std::move(location), Behaviour::moved);
}

int BrowserRepository::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<BrowserRepository::File> BrowserRepository::find(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(target);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> BrowserRepository::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> BrowserRepository::serve(tcp::socket socket) {
  asio::streambuf request;
  auto [read_ec, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return;
  std::istream lines(&request);
  std::string method, target;
  lines >> method >> target;
  {
    std::lock_guard lock(mu_);
    ++requests_;
  }
  auto file = find(target);
  std::string answer;
  if (!file) {
    answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    if (file->behaviour == Behaviour::silent) {
      asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (file->behaviour == Behaviour::moved) {
      answer = "HTTP/1.1 302 Found\r\nLocation: " + file->bytes + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
               std::to_string(file->bytes.size()) + "\r\nConnection: close\r\n\r\n";
      answer += file->behaviour == Behaviour::serve ? file->bytes : file->bytes.substr(0, file->bytes.size() / 2);
    }
  }
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (!write_ec && file && file->behaviour == Behaviour::stall) {
    asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace standin
