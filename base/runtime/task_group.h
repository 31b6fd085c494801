// A task group: tasks started together so that they can be stopped together. Every task spawned in a
// group is counted until its coroutine has ended and its frame is gone; cancel_all() asks each one to
// stop at its next suspension point, and stop(limit) closes the group, cancels its tasks and waits, at
// most `limit`, for the count to reach zero (the bounded wait of the program's exit steps). A closed
// group starts nothing more. Copies of a TaskGroup share one group, so a task may take a copy and spawn
// its own children into it. Thread safety: every member from any thread; stop() blocks, so call it from
// outside the runtime's threads (the main thread at exit, a test).
//
//   runtime::TaskGroup tasks(runtime::runtime().executor());
//   runtime::GroupTask link = tasks.spawn(run_link(state));   // link.cancel() stops that one task
//   tasks.spawn(serve_open(...));                        // runs to its own end, or until stop()
//   bool all_gone = tasks.stop(std::chrono::seconds(2));
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/runtime/task.h"

namespace runtime {

namespace internal {
struct GroupState;
}

// One task of a group, as its spawner sees it. Copyable; dropping it leaves the task running.
class GroupTask {
 public:
  GroupTask() = default;
  // Asks this task to stop at its next suspension point; nothing once it has ended.
  void cancel() const;
  // True once the task's coroutine has ended (also for a task the group refused to start).
  bool is_finished() const { return !s_ || s_->finished.load(); }

 private:
  friend class TaskGroup;
  explicit GroupTask(std::shared_ptr<internal::TaskState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::TaskState> s_;
};

class TaskGroup {
 public:
  // Tasks run on the execution context of `ex`, each on a strand of its own.
  explicit TaskGroup(const Executor& ex);

  // Starts `body` in the group. In a closed group `body` is dropped unstarted and the GroupTask given
  // back is already finished. An exception other than cancellation that escapes `body` is reported on
  // standard error, as for a detached task.
  GroupTask spawn(Awaitable<void> body) const;
  // spawn() on `strand` itself instead of a new strand: for tasks that must share one, such as a socket's
  // reader and writer on the socket's strand (net::WebSocket::executor).
  GroupTask spawn_on(const Executor& strand, Awaitable<void> body) const;
  // Asks every task of the group to stop at its next suspension point. The group stays open.
  void cancel_all() const;
  // Closes the group, cancels every task in it and waits until none is left or `limit` has passed;
  // true when none is left. Never call it from a thread of the runtime.
  bool stop(std::chrono::steady_clock::duration limit) const;
  // How many tasks of the group have not yet ended.
  std::size_t size() const;
  bool is_closed() const;

 private:
  std::shared_ptr<internal::GroupState> s_;
};

}  // namespace runtime
