// A scriptable stand-in for the browser's DevTools endpoint, for the DevTools client's frame-exact tests: it
// accepts websocket connections on 127.0.0.1 (any path), records every text frame the client sends, answers each
// command by a rule the test sets (by default an empty result), and sends frames, drops the socket or stops
// listening when the test says so. Serves on a thread of its own. Thread safety: every member from any thread.
//
//   devtools_peer::Peer peer;
//   peer.on("Target.createTarget", [](const auto& c) { return devtools_peer::Peer::result(c, {{"targetId", "T1"}}); });
//   auto c = co_await browser::cdp::Connection::connect(peer.url());
//   peer.wait_for(1);  peer.received()[0] == R"({"id":1,"method":"Target.createTarget","params":{}})"
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace devtools_peer {

class Peer {
 public:
  // What the peer sends back for one command: text frames, in order; an empty list sends nothing.
  using Rule = std::function<std::vector<std::string>(const nlohmann::json& command)>;

  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // ws://127.0.0.1:<port>/devtools/browser/peer

  // Commands with this method are answered by `rule` from now on.
  void on(const std::string& method, Rule rule);
  // Commands without a rule get no answer (instead of an empty result).
  void set_silent(bool silent);
  // A text or binary frame on the newest connection.
  void send(std::string text);
  void send_binary(std::string data);
  // Closes the newest connection's socket without a Close frame.
  void drop();
  // Closes the listening socket: later connections are refused.
  void stop_listening();

  // Every text frame received so far, over all connections, in order.
  std::vector<std::string> received() const;
  // Waits until at least `n` frames have been received, at most `limit`; true when they have.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Connections accepted so far.
  int connections() const;
  // Connections accepted and not yet ended (by either side). A test that waits for 0 after dropping its client
  // knows that the client's socket task has let go of the socket.
  int open_connections() const;

  // A reply frame for `command` with `result`, or with an error {"code":-32000,"message": message}.
  static std::vector<std::string> result(const nlohmann::json& command, nlohmann::json result = nlohmann::json::object());
  static std::vector<std::string> error(const nlohmann::json& command, const std::string& message);

  struct Conn;

 private:
  void answer(Conn& c, const std::string& text);
  void push(Conn& c, std::string data, bool binary);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  // m_ protects the rules, the silence, what was received and the count of connections.
  std::map<std::string, Rule> rules_;
  bool silent_ = false;
  std::vector<std::string> received_;
  int accepted_ = 0;
  int open_ = 0;

  // Used on the io thread only.
  std::shared_ptr<Conn> newest_;

  friend struct Server;
};

}  // namespace devtools_peer
