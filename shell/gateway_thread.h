// The gateway thread: joins or starts the local gateway while the waiting window shows the progress, then
// publishes the gateway origin, grants the gateway's pages and opens the chat window. Setup starts it on a
// plain thread of its own and does not wait for it.
//
// Why a thread and not a runtime task: the bring-up (gateway::start_or_join) is a chain of blocking steps, the
// data folder and its start lock, reading the running record and the log, starting the process and probing its
// health over a blocking socket, with pauses between passes, for up to the answer wait. As a task it would hold a
// runtime worker (or a blocking-pool slot) for that whole time, and making each step asynchronous would change
// the bring-up's own code for no gain: nothing waits for it, and it ends once the chat window is open or the
// start failed.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/runtime/timings.h"
#include "platform/app.h"

namespace shell {

// How the exit ends the gateway thread: its starter marks it begun and the thread marks it ended when it returns;
// the exit asks the bring-up to give up (it launches no gateway from then on and its waits end at once) and waits
// a bounded time for the thread's end, so that a gateway it launched is recorded before the exit stops it and
// the thread does not outlive the program. Managed by the application (setup makes it). Thread-safe.
class BringUp {
 public:
  std::stop_token token() const { return source_.get_token(); }
  void begin();
  void end();
  void request_stop() { source_.request_stop(); }
  // Waits until the thread has ended, at most `limit`; true when it has, or never began.
  bool wait_ended(runtime::Duration limit);

 private:
  std::stop_source source_;
  std::mutex mu_;  // guards running_
  std::condition_variable ended_;
  bool running_ = false;
};

// The run-time grant that lets the gateway's pages (chat and console) in both windows call the page commands.
platform::Capability gateway_page_capability(const std::string& origin);

// The thread's body; blocks until the chat window is open, the start failed or the managed BringUp (if any)
// asked it to give up.
void gateway_thread(platform::App app, platform::Window main_window, std::filesystem::path resource_dir);

}  // namespace shell
