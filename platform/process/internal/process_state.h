// The shared record of one started process, held by its Child and by a Job made from it. The process is reaped
// only when the last holder lets go (or, when it was started so, by the background reaper as soon as it exits),
// so that its id cannot be reused while anyone may still signal it. Its guard, a member of its session and group
// (see start()), holds those ids while it lives: as long as the record does, unless the group is killed from
// inside. Thread safety: `exit` and `reaped` are guarded by `mu`; the rest is fixed at creation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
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
  // Reaps the process when it has exited, keeping its exit; nothing while it runs.
  void reap_if_exited();
  // Whether the session and group ids still name this process's session and group: it is not reaped yet, or
  // its guard is still there to hold them.
  bool holds_ids();

  const pid_t pid;
  Fd pidfd;
  Fd guard;  // this program's end of the guard's socket (see start())
  std::mutex mu;
  std::optional<Exit> exit;
  bool reaped = false;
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
  // When set, asked after every look at /proc: once it answers false, `pid` may name another process, and the
  // walk finds nothing more through it (it still ends what it found before, through their pidfds).
  std::function<bool()> ids_held = {};
};
void end_tree_of(const Root& root, Ending how);
// Ends the tree of a started process (its session, group and their descendants) for as long as the process or
// its guard holds those ids; once neither does, only the process itself is signalled, through its pidfd.
void end_tree_of(Process& process, Ending how);

// Reaps `pid` once it exits, on a background thread, then lets its guard go; takes over `pidfd` and `guard`.
void reap_later(pid_t pid, Fd pidfd, Fd guard);
// Reaps the process as soon as it exits, on the same thread, keeping its exit in the record; the record is held
// until then.
void reap_at_exit(std::shared_ptr<Process> process);
// Reaps `pid` once it exits, on the background thread, when it is a child of this program, as a guard becomes
// when this program is process 1 or a subreaper; nothing for any other process (another parent reaps it). Only the
// process named is ever waited for, so that no other child's exit is taken from whoever waits for it.
void reap_if_child(pid_t pid);
// Tells a guard that its job ended as planned (it then leaves the job's processes alone) and closes `guard`.
void release_guard(Fd guard);

}  // namespace proc::internal
