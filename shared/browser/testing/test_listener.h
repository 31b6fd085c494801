// Test support: a one-port TCP listener on 127.0.0.1 that answers each connection with a script run on a thread of
// its own (say nothing, send these bytes in these pieces, close), counts the connections and keeps the last request. Used only by the
// browser module's tests, in place of a DevTools endpoint that misbehaves.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace browser::testing {

class Listener {
 public:
  // Pieces written in order after the request has been read; `then_hold` keeps the connection open and silent
  // afterwards (until the listener goes) instead of closing it. Nothing to write and no hold: closed at once.
  struct Script {
    std::vector<std::string> pieces;
    bool then_hold = false;
    bool read_request = true;
  };

  explicit Listener(Script script) : script_(std::move(script)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    boost::system::error_code ignored;
    // Wakes the accept with one last connection of our own.
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect({boost::asio::ip::address_v4::loopback(), port_}, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // The bytes of the last request read, up to and including its empty line.
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    std::vector<boost::asio::ip::tcp::socket> held;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec || stop_) break;
      ++connections_;
      if (script_.read_request) {
        boost::asio::streambuf request;
        std::size_t n = boost::asio::read_until(s, request, "\r\n\r\n", ec);
        std::lock_guard lock(mutex_);
        request_.assign(static_cast<const char*>(request.data().data()), n);
      }
      for (const std::string& piece : script_.pieces) {
        boost::asio::write(s, boost::asio::buffer(piece), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a separate read for each piece
      }
      if (script_.then_hold) held.push_back(std::move(s));
    }
  }

  Script script_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

}  // namespace browser::testing
