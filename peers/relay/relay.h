// The stand-in relay: a loopback websocket server that speaks the relay's side of the desktop protocol.
// - `/v1/desktop`: sends a challenge with a random nonce, checks the register answer (the key, the Ed25519
//   signature over the relay-register context and the nonce, `type` and `v`), replies with the relay id (the
//   SHA-256 of the key, base64url), then keeps the registration open and sends it `phone` tickets.
// - `/v1/phone?id={relay id}`: a phone asking for a registered desktop; the relay sends that desktop a
//   `phone` message with a new ticket and waits for the desktop's `/v1/desktop/accept?ticket=` connection.
// - `/v1/desktop/accept?ticket=`: joins the desktop's connection to the waiting phone's, frame for frame and
//   byte for byte, Binary and Text kept, until either side ends.
// Tests script it (misbehaviours, dropped registrations, raw messages) and read what it saw. It listens on
// 127.0.0.1 only, on a port of its own choosing unless given one, and serves on one thread of its own.
// Thread safety: every public member from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_standin {

// How the relay treats the desktops that connect from now on.
enum class Behaviour {
  normal,
  wrong_id,         // replies to a good register with another computer's id
  no_nonce,         // a challenge without a nonce
  padded_nonce,     // a nonce with "=" padding
  not_a_challenge,  // opens with {"type":"hello"}
  close_at_once,    // ends the TCP connection before any message
  silent,           // opens the websocket and never says anything
};

// What the relay has seen so far.
struct Record {
  int connections = 0;                  // /v1/desktop connections accepted
  int registrations = 0;                // good register answers
  std::vector<std::string> registers;   // every register answer's text, good or bad
  std::vector<std::string> refused;     // why a register answer was refused
  std::vector<std::string> accept_targets;  // request targets of /v1/desktop/accept, as sent
  int registered_now = 0;               // registrations open now
};

class Relay {
 public:
  explicit Relay(std::uint16_t port = 0);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Empty when listening, else why not.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  void set_behaviour(Behaviour b);
  // Sockets accepted from now on get send buffers and receive windows of `bytes` (the system's own sizes grow to
  // megabytes): with small buffers a phone that stops reading holds up the computer's side after little data.
  void set_socket_buffers(int bytes);
  // The ticket of the next phone (a fresh random one otherwise).
  void set_next_ticket(std::string ticket);

  Record record() const;
  // Waits until `done` holds for the record, at most `limit`; whether it held.
  bool wait_for(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit) const;

  // How drop_registrations ends them.
  enum class Drop {
    close,            // the closing handshake, opened with code 1001 and reason "maintenance"
    cut,              // the TCP connection ends without a Close frame
    close_then_reset, // a Close frame (code 1000, reason "kick"); once the desktop has answered it, the TCP
                      // connection is reset (SO_LINGER 0) instead of being closed in turn
  };
  // Ends every open registration.
  void drop_registrations(Drop how);
  // Closes the desktop's side of every joined phone connection at once, without a Close frame (a relay that
  // goes away); what the desktop sent and the relay has not read makes that a reset. Returns once they are closed.
  void cut_joined();
  // Sends `text` as a Text frame on every open registration.
  void send_to_desktops(const std::string& text);

  // Serves until destroyed (for the stand-in's own main).
  void wait() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace relay_standin
