// The floor of the link benchmark: the same sequence of connections, frames and closes as one tool call over
// the link, done by a bare Beast websocket server and client in this process. The server keeps one link
// websocket and, per call, sends `open` with a ticket on it, takes the stream socket that authenticates with
// that ticket, sends the request and the empty end frame, reads the answer and reads on until the client's
// Close. The client reads the link, and per `open` connects a stream socket, authenticates, gathers the
// request, answers with the `current_time` tool's own outcome (the tool's body, no dispatcher) and closes.
// The server runs on one thread, as the stand-in gateway does; the client on `client_threads` threads, each
// connection on a strand of its own, as the desktop's runtime does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace link_floor {

class Floor {
 public:
  explicit Floor(unsigned client_threads);
  ~Floor();
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // False when the link did not come up.
  bool up() const;
  // Runs `count` calls at once from the server's side; the answers in order (none where none came).
  std::vector<std::optional<std::string>> calls_now(int count, std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace link_floor
