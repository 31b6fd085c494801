// Jobs: a started child's session and group, ended together when the Job closes or this program exits.
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process/internal/process_state.h"
#include "platform/process/process.h"

namespace proc {
namespace {

// Every open job, ended at exit.
struct Registry {
  std::mutex mu;
  std::map<internal::Process*, std::shared_ptr<internal::Process>> open;
};

void end_open_jobs();

Registry& registry() {
  // Never destroyed: jobs may close during static destruction, after which the exit handler runs.
  static Registry* r = [] {
    auto* made = new Registry;
    std::atexit(end_open_jobs);
    return made;
  }();
  return *r;
}

void end_open_jobs() {
  std::vector<std::shared_ptr<internal::Process>> jobs;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [key, leader] : r.open) jobs.push_back(std::move(leader));
    r.open.clear();
  }
  for (auto& leader : jobs) internal::end_tree_of(*leader, Ending::force);
}

}  // namespace

Job::Job(const Child& leader) : leader_(leader.p_) {
  if (!leader_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.open.emplace(leader_.get(), leader_);
}

Job::Job(Job&& o) noexcept : leader_(std::move(o.leader_)) {}

Job& Job::operator=(Job&& o) noexcept {
  if (this != &o) {
    close();
    leader_ = std::move(o.leader_);
  }
  return *this;
}

void Job::close() {
  if (!leader_) return;
  std::shared_ptr<internal::Process> leader = std::move(leader_);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.open.erase(leader.get());
  }
  internal::end_tree_of(*leader, Ending::force);
}

}  // namespace proc
