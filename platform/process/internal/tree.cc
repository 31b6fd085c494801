// Ending a process tree: find the members in /proc, stop them so that none can start more (when forced), then
// kill them. Every member is signalled through a pidfd opened after it was found and checked again, so a
// process id that was reused meanwhile is not signalled.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/process/internal/process_state.h"
#include "platform/process/internal/procfs.h"

namespace proc::internal {
namespace {

// How long a forced end waits for the members to stop before it kills whatever it found.
constexpr auto kStopWait = std::chrono::milliseconds(500);

// The members of the tree in this snapshot: the root, its group and session when it leads them, the processes
// already signalled, and every descendant of any of those.
std::unordered_set<pid_t> members_of(const Root& root, const std::vector<Stat>& all,
                                     const std::map<pid_t, Fd>& signalled) {
  std::unordered_set<pid_t> in{root.pid};
  for (const auto& [pid, fd] : signalled) in.insert(pid);
  for (const Stat& s : all) {
    if ((root.leads_group && s.pgid == root.pid) || (root.leads_session && s.sid == root.pid)) in.insert(s.pid);
  }
  std::unordered_multimap<pid_t, pid_t> children;
  for (const Stat& s : all) children.emplace(s.ppid, s.pid);
  std::vector<pid_t> todo(in.begin(), in.end());
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (in.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return in;
}

}  // namespace

// Called through syscall(): glibc 2.36 declares these without C linkage for C++.
Fd open_pidfd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool send_signal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

void end_tree_of(const Root& root, Ending how) {
  const pid_t self = ::getpid();
  const int first = how == Ending::force ? SIGSTOP : SIGTERM;
  std::map<pid_t, Fd> signalled;  // every member but the root, by the pidfd it was signalled through
  // A stopped root keeps its children; an asked one may end at once, and they would move to another parent
  // before they were found: it is asked last.
  if (how == Ending::force) send_signal(root.pidfd, first);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    std::vector<Stat> all = read_all();
    // Asked after the look: ids held now were held while it looked, so what it found through them is this tree.
    const bool held = !root.ids_held || root.ids_held();
    std::unordered_map<pid_t, const Stat*> by_pid;
    for (const Stat& s : all) by_pid.emplace(s.pid, &s);
    bool found_new = false;
    for (pid_t p : held ? members_of(root, all, signalled) : std::unordered_set<pid_t>{}) {
      if (p == root.pid || p == self || signalled.count(p)) continue;
      auto seen = by_pid.find(p);
      if (seen == by_pid.end()) continue;
      Fd fd = open_pidfd(p);
      if (!fd) continue;  // already gone
      // The pidfd names whatever holds the id now: make sure it is still the process of the snapshot. Only its
      // start time tells: a member asked to end can exit meanwhile and hand its children to another parent.
      auto now = read_stat(p);
      if (!now || !same_process(*seen->second, *now)) continue;
      send_signal(fd.get(), first);
      signalled.emplace(p, std::move(fd));
      found_new = true;
    }
    if (how == Ending::ask) {
      send_signal(root.pidfd, first);
      return;
    }
    bool all_stopped = true;
    for (const auto& [pid, fd] : signalled) {
      auto seen = by_pid.find(pid);
      if (seen != by_pid.end() && !is_dead(seen->second->state) && !is_stopped(seen->second->state)) {
        all_stopped = false;
      }
    }
    if (auto r = by_pid.find(root.pid);
        r != by_pid.end() && !is_dead(r->second->state) && !is_stopped(r->second->state)) {
      all_stopped = false;
    }
    if (!held || (!found_new && all_stopped) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  send_signal(root.pidfd, SIGKILL);
  for (const auto& [pid, fd] : signalled) send_signal(fd.get(), SIGKILL);
}

void end_tree_of(Process& process, Ending how) {
  end_tree_of({process.pid, process.pidfd.get(), true, true, [&process] { return process.holds_ids(); }}, how);
}

}  // namespace proc::internal
