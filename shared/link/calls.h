// Tool calls over stream sockets: the session that reads one call, the process-wide registry that runs
// each call identifier once, and the opening of authenticated stream sockets and TCP relays for the
// gateway's `open` requests. Started by the link task, one detached task per `open`.
// Thread safety: everything here may run in many tasks at once; the registry locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shared/kit/result.h"
#include "shared/runtime/mutex.h"
#include "shared/runtime/queue.h"
#include "shared/tools/dispatch.h"
#include "shared/tools/outcome.h"

namespace gateway_link {

// The gateway's `open` request, as the link task hands it on.
struct OpenRequest {
  std::string ticket = {};
  std::string kind = {};
  std::string host = {};
  std::uint16_t port = 0;
};

// The largest request a stream socket gathers.
inline constexpr std::size_t max_request_bytes = 4 * 1024 * 1024;
// The registry keeps at most this many finished calls.
inline constexpr std::size_t max_finished_calls = 512;
// The message for an unknown call marked `resume`.
inline constexpr std::string_view restart_text =
    "the chat application was restarted while this was running, so it was interrupted and did not finish. "
    "Nothing was run again: start it over if it should still happen.";

// What runs a call's tool: tools::run_tool, replaced by tests.
using ToolRunner = std::function<boost::asio::awaitable<tools::ToolOutcome>(tools::Request)>;
ToolRunner& tool_runner();

// Reads a call from the gathered bytes, refusing nesting of 128 levels or more; the error is
// "the arguments could not be read: " with the reader's text. Only the request's own members are checked
// for keys given twice: `args` reaches the tool as written, and the tool reports such a fault in it.
kit::Result<tools::Request> read_call(std::string_view bytes);

// Runs each call identifier once per process: a registered identifier waits for and copies the first run's
// outcome; an unknown one marked `resume` gets `failed` restart_text; finished entries are forgotten after
// the link's call_entry_age timing, and beyond max_finished_calls the oldest finished ones go.
class CallRegistry {
 public:
  // The monotonic clock that dates the entries; tests move it by hand.
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit CallRegistry(Now now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}
  CallRegistry(const CallRegistry&) = delete;
  CallRegistry& operator=(const CallRegistry&) = delete;

  // The outcome for `request` (whose `call` is not empty), running it with tool_runner() when needed.
  boost::asio::awaitable<tools::ToolOutcome> get_or_run(tools::Request request);
  // How many entries are registered now.
  boost::asio::awaitable<std::size_t> size();

 private:
  struct Cell {
    std::mutex m;
    std::optional<tools::ToolOutcome> outcome;
    rt::Mutex permit;
    std::optional<tools::ToolOutcome> get() {
      std::lock_guard lk(m);
      return outcome;
    }
  };
  struct Entry {
    std::shared_ptr<Cell> cell;
    std::chrono::steady_clock::time_point registered;
  };
  void clean_up(std::chrono::steady_clock::time_point now);

  Now now_;
  rt::Mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide registry.
CallRegistry& call_registry();

// Serves one `open`: a tool call for the kind "call", else a TCP relay to host:port (or a `refused` text
// on `outgoing` when that connection cannot be made within the link's relay_connect timing).
boost::asio::awaitable<void> serve_open(std::string base, std::string token, OpenRequest open,
                                        rt::QueueSender<std::string> outgoing);

// The tool-call session for `ticket`: gathers the request, runs it, answers one binary frame and closes.
boost::asio::awaitable<void> serve_call(std::string base, std::string token, std::string ticket);

// Puts a `refused` text for `ticket` on `outgoing`; dropped when the link connection has ended.
void send_refused(rt::QueueSender<std::string>& outgoing, std::string_view ticket, std::string_view reason);

}  // namespace gateway_link
