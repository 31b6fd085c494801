// The shared record of one started process, held by its Child and by a Job made from it. The process is reaped
// only when the last holder lets go, so that its id (and with it its session and group ids) cannot be reused
// while anyone may still signal it. Thread safety: `exit` is guarded by `mu`; the rest is fixed at creation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/process/process.h"

namespace proc::internal {

struct Process {
  Process(pid_t p, Fd fd) : pid(p), pidfd(std::move(fd)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Reaps the process now when it has exited, else hands it to the background reaper.
  ~Process();

  // Waits up to `limit` (none: no limit; zero: not at all) and answers the exit without reaping it.
  kit::Result<std::optional<Exit>> observe(std::optional<std::chrono::milliseconds> limit);

  const pid_t pid;
  Fd pidfd;
  std::mutex mu;
  std::optional<Exit> exit;
};

// A pidfd naming `pid` (close-on-exec); empty when there is no such process.
Fd open_pidfd(pid_t pid);
// Signals one process through its pidfd; false when it could not be signalled.
bool send_signal(int pidfd, int sig);

// The process tree rooted at `pid`, as end_tree describes it. `pidfd` names the root.
struct Root {
  pid_t pid;
  int pidfd;
  bool leads_group;
  bool leads_session;
};
void end_tree_of(const Root& root, Ending how);

// Reaps `pid` once it exits, on a background thread; takes over `pidfd`.
void reap_later(pid_t pid, Fd pidfd);

}  // namespace proc::internal
