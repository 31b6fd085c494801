#include "base/runtime/task_group.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace runtime {
namespace internal {

// The group's book of live tasks. Held by every copy of the TaskGroup and by each task's completion
// handler, so it outlives whichever of them ends last. `m` guards `tasks`, `next` and `closed`; `ended`
// is signalled whenever a task leaves `tasks`.
struct GroupState {
  Executor ex;
  mutable std::mutex m;
  std::condition_variable ended;
  std::map<std::uint64_t, std::shared_ptr<TaskState>> tasks;
  std::uint64_t next = 0;
  bool closed = false;

  void forget(std::uint64_t id) {
    std::lock_guard lk(m);
    tasks.erase(id);
    ended.notify_all();
  }
};

namespace {
void cancel_task(const std::shared_ptr<TaskState>& s) {
  if (s->finished.load()) return;
  boost::asio::post(s->strand, [s] { s->signal.emit(boost::asio::cancellation_type::terminal); });
}
}  // namespace
}  // namespace internal

void GroupTask::cancel() const {
  if (s_) internal::cancel_task(s_);
}

TaskGroup::TaskGroup(const Executor& ex) : s_(std::make_shared<internal::GroupState>()) { s_->ex = ex; }

GroupTask TaskGroup::spawn(Awaitable<void> body) const { return spawn_on(internal::new_strand(s_->ex), std::move(body)); }

GroupTask TaskGroup::spawn_on(const Executor& strand, Awaitable<void> body) const {
  auto task = std::make_shared<internal::TaskState>();
  task->strand = strand;
  std::uint64_t id;
  {
    std::lock_guard lk(s_->m);
    if (s_->closed) {
      task->finished.store(true);
      return GroupTask(std::move(task));
    }
    id = s_->next++;
    s_->tasks.emplace(id, task);
  }
  // The completion handler runs once the coroutine has returned and its frame is destroyed: only then
  // does the task leave the group.
  boost::asio::co_spawn(task->strand, std::move(body),
                        boost::asio::bind_cancellation_slot(
                            task->signal.slot(), [group = s_, task, id](std::exception_ptr e) {
                              task->finished.store(true);
                              if (e) internal::report_fault(e);
                              group->forget(id);
                            }));
  return GroupTask(std::move(task));
}

void TaskGroup::cancel_all() const {
  std::vector<std::shared_ptr<internal::TaskState>> live;
  {
    std::lock_guard lk(s_->m);
    for (const auto& [id, task] : s_->tasks) live.push_back(task);
  }
  for (const auto& task : live) internal::cancel_task(task);
}

bool TaskGroup::stop(std::chrono::steady_clock::duration limit) const {
  {
    std::lock_guard lk(s_->m);
    s_->closed = true;
  }
  cancel_all();
  std::unique_lock lk(s_->m);
  return s_->ended.wait_for(lk, limit, [&] { return s_->tasks.empty(); });
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(s_->m);
  return s_->tasks.size();
}

bool TaskGroup::is_closed() const {
  std::lock_guard lk(s_->m);
  return s_->closed;
}

}  // namespace runtime
