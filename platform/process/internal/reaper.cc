// The background reaper: one thread, started on first use, that waits on the pidfds of dropped children (and of
// children started to be reaped at their exit, and of guards that have come to this program) and reaps each as it
// exits, so that none stays a zombie.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/internal/process_state.h"

namespace proc::internal {
namespace {

// One process waited for: either a dropped one (its id, pidfd and guard; a guard itself has none) or a held
// record.
struct Watched {
  pid_t pid = 0;
  Fd pidfd;
  Fd guard;
  std::shared_ptr<Process> record;

  int fd() const { return record ? record->pidfd.get() : pidfd.get(); }
};

struct Reaper {
  std::mutex mu;
  std::vector<Watched> incoming;  // guarded by mu
  Fd wake{::eventfd(0, EFD_CLOEXEC)};

  void add(Watched w) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(w));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  void run() {
    std::vector<Watched> watched;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake.get(), POLLIN, 0});
      for (auto& w : watched) fds.push_back(pollfd{w.fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake.get(), &n, sizeof n);
        std::lock_guard lock(mu);
        for (auto& i : incoming) watched.push_back(std::move(i));
        incoming.clear();
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Watched& w = watched[i - 1];
        if (w.record) {
          w.record->reap_if_exited();
          w.record.reset();  // the last holder's drop lets the guard go
        } else {
          siginfo_t info{};
          ::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG);
          w.pidfd.reset();
          release_guard(std::move(w.guard));
        }
      }
      std::erase_if(watched, [](const Watched& w) { return w.fd() < 0; });
    }
  }
};

Reaper& reaper() {
  // Never destroyed: the thread runs until the program ends.
  static Reaper* r = [] {
    auto* made = new Reaper;
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *r;
}

}  // namespace

void reap_later(pid_t pid, Fd pidfd, Fd guard) {
  reaper().add(Watched{pid, std::move(pidfd), std::move(guard), nullptr});
}

void reap_at_exit(std::shared_ptr<Process> process) { reaper().add(Watched{0, Fd(), Fd(), std::move(process)}); }

void reap_if_child(pid_t pid) {
  siginfo_t info{};
  // Only a child of this program keeps its id until this program reaps it: a pidfd opened then names it.
  if (pid <= 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return;
  Fd pidfd = open_pidfd(pid);
  if (pidfd) reaper().add(Watched{pid, std::move(pidfd), Fd(), nullptr});
}

void release_guard(Fd guard) {
  if (!guard) return;
  // A guard that is gone already (its job was ended) makes this fail quietly: no SIGPIPE, no wait.
  static constexpr char kRelease[] = "release\n";
  [[maybe_unused]] auto n = ::send(guard.get(), kRelease, sizeof kRelease - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace proc::internal
