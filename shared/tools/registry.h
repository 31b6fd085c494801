// The registry of tool calls by call identifier: each identifier runs once per tools context, later sessions
// with the same identifier get the first run's outcome. Owned by the tools context; used by the link's
// tool-call session. Thread safety: any number of tasks at once; the registry locks itself.
//
//   tools::ToolOutcome out = co_await context->calls.get_or_run(std::move(request), runner);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mutex.h"
#include "shared/tools/dispatch.h"
#include "shared/tools/outcome.h"

namespace tools {

// The registry keeps at most this many finished calls.
inline constexpr std::size_t max_finished_calls = 512;
// The message for an unknown call marked `resume`.
inline constexpr std::string_view restart_text =
    "the chat application was restarted while this was running, so it was interrupted and did not finish. "
    "Nothing was run again: start it over if it should still happen.";

// Runs each call identifier once per tools context: a registered identifier waits for and copies the first run's
// outcome; an unknown one marked `resume` gets `failed` restart_text; finished entries are forgotten after
// the link's call_entry_age timing, and beyond max_finished_calls the oldest finished ones go.
class CallRegistry {
 public:
  // The monotonic clock that dates the entries; tests move it by hand.
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit CallRegistry(Now now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}
  CallRegistry(const CallRegistry&) = delete;
  CallRegistry& operator=(const CallRegistry&) = delete;

  // What runs a call's tool when it must run: tools::run_tool with the context, or a test's stand-in.
  using Runner = std::function<boost::asio::awaitable<ToolOutcome>(Request)>;

  // The outcome for `request` (whose `call` is not empty), running it with `run` when needed.
  boost::asio::awaitable<ToolOutcome> get_or_run(Request request, Runner run);
  // How many entries are registered now.
  boost::asio::awaitable<std::size_t> size();

 private:
  struct Cell {
    std::mutex m;
    std::optional<ToolOutcome> outcome;
    runtime::Mutex permit;
    std::optional<ToolOutcome> get() {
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
  runtime::Mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tools
