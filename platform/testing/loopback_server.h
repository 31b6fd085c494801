// Test support: a tiny HTTP server on 127.0.0.1 that answers every GET with one fixed HTML page.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace platform::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::string html);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  std::string html_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace platform::testing
