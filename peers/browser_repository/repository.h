// The stand-in browser repository: an HTTP server on 127.0.0.1 that serves archives under
// `/browser/{version}/{name}` as the download expects them, and can be told to misbehave per file (cut the
// connection half way, stall after half the body, never answer, or send the client elsewhere). Tests build the
// archives and a manifest that names them. Runs on a thread of its own; every member may be called from any thread.
//
//   standin::BrowserRepository repo;
//   repo.publish("149.0.1/chrome-headless-shell-linux64.zip", archive_bytes);
//   std::string origin = repo.origin();   // "http://127.0.0.1:{port}"
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace standin {

class BrowserRepository {
 public:
  enum class Behaviour {
    serve,   // the whole body with its length
    cut,     // announces the whole length, sends half the body, closes
    stall,   // announces the whole length, sends half the body, then keeps the connection open and silent
    silent,  // reads the request and never answers
    moved,   // answers 302 Found with the bytes as the Location (see redirect)
  };

  // Listens on 127.0.0.1 at a free port and serves until destroyed.
  BrowserRepository();
  ~BrowserRepository();
  BrowserRepository(const BrowserRepository&) = delete;
  BrowserRepository& operator=(const BrowserRepository&) = delete;

  // Serves `bytes` at /browser/{path}; any other path answers 404 Not Found.
  void publish(const std::string& path, std::string bytes, Behaviour behaviour = Behaviour::serve);
  // Answers /browser/{path} with 302 Found and `location` (an address, or a path of this server).
  void redirect(const std::string& path, std::string location);
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Requests received so far.
  int requests() const;

 private:
  struct File {
    std::string bytes;
    Behaviour behaviour;
  };
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  std::optional<File> find(const std::string& target) const;

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards files_ and requests_
  std::map<std::string, File> files_;
  int requests_ = 0;
};

}  // namespace standin
