// The owner of the one headless browser the program runs: the install task started at setup, the browser started
// on demand for the DevTools client (reused while it answers, replaced when it dies, an earlier run's browser ended
// first, refused for a while after repeated failed starts), and its stop at exit, after which it starts nothing more.
// Setup creates one Supervisor and the application owns it as managed state; the DevTools client asks it for a
// ready endpoint.
// Thread safety: every verb from any thread. The supervised browser and the failure count are guarded by one fair
// async lock, held across each whole ensure_running() and shutdown(); stop() blocks and is called from outside the
// runtime's threads (the main thread at exit).
//
//   auto supervisor = std::make_shared<browser::Supervisor>();
//   supervisor->start_install(data_dir);                                          // setup
//   auto endpoint = co_await supervisor->ensure_running(program, profile);        // DevTools client
//   supervisor->stop(runtime::timings().browser_download.stop);                        // exit
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/browser/binary.h"
#include "shared/browser/supervise_endpoint.h"
#include "shared/browser/supervise.h"
#include "base/kit/result.h"
#include "base/runtime/mutex.h"
#include "base/runtime/runtime.h"
#include "base/runtime/task_group.h"

namespace browser {

class Supervisor {
 public:
  // What ensure_running() answers once the program is stopping the browser.
  static constexpr std::string_view kShutDown = "the browser is shutting down";

  // Tasks (the install task, the reading of the browser's output) run on `ex`: the process-wide runtime by
  // default.
  explicit Supervisor(runtime::Executor ex = runtime::runtime().executor(), supervise::Settings settings = {});
  // Cancels a running install task; does not stop the browser (stop() does, at exit).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the install task (binary::ensure_installed) for the compiled-in manifest and repository: not awaited,
  // nothing reported back but log lines. A manifest that does not read is logged instead.
  void start_install(std::filesystem::path data_dir);
  // The same with a manifest and a repository of the caller's (tests).
  void start_install(std::filesystem::path data_dir, std::string repository, binary::BrowserManifest manifest);

  // Asks the browser kept, another way than its endpoint, whether it answers within `limit` (the caller's open
  // DevTools connection, say).
  using StillAnswers = std::function<runtime::Awaitable<bool>(runtime::Duration limit)>;

  // The endpoint of a browser that answers, started from `program` with `profile` when need be, or one error
  // text. A running browser whose endpoint probe runs out is asked through `still_answers` (when given) within the
  // probe's own limit before it counts as gone: one busy with a flood of work may leave the probe unanswered while
  // it still serves its connections. After shutdown() it starts nothing and answers kShutDown. The Supervisor
  // must outlive the call.
  runtime::Awaitable<kit::Result<supervise::Endpoint>> ensure_running(std::filesystem::path program,
                                                                 std::filesystem::path profile,
                                                                 StillAnswers still_answers = {});

  // Stops the browser this run started: asked to end, given stop_grace, then ended by force. Nothing when there is
  // none. Never fails. From then on no browser is started: a call still on its way to the browser (a tool call the
  // exit has not cancelled yet) would otherwise start one that nothing stops.
  runtime::Awaitable<void> shutdown();

  // At exit: runs shutdown() to its end, then stops the install task, waiting at most `limit` for it. Blocks.
  void stop(runtime::Duration limit);

  // Failed start attempts since the last successful one (for tests and diagnostics).
  runtime::Awaitable<std::uint32_t> failures();

 private:
  runtime::Executor ex_;
  const supervise::Settings settings_;
  runtime::TaskGroup tasks_;
  std::stop_source install_stop_;

  runtime::Mutex lock_;
  // lock_ guards the following state.
  std::optional<supervise::SupervisedBrowser> browser_;  // set only after a successful start attempt
  std::uint32_t failures_ = 0;                           // changed only at the end of a start attempt
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
  std::string last_reason_;
  bool shut_down_ = false;  // set by shutdown(); ensure_running() then starts nothing
};

}  // namespace browser
