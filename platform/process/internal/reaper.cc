// The background reaper: one thread, started on first use, that waits on the pidfds of dropped children and
// reaps each as it exits, so that no dropped child stays a zombie.
#include <poll.h>
#include <sys/eventfd.h>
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

struct Reaper {
  std::mutex mu;
  std::vector<std::pair<pid_t, Fd>> incoming;  // guarded by mu
  Fd wake{::eventfd(0, EFD_CLOEXEC)};

  void run() {
    std::vector<std::pair<pid_t, Fd>> watched;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake.get(), POLLIN, 0});
      for (auto& w : watched) fds.push_back(pollfd{w.second.get(), POLLIN, 0});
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
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(watched[i - 1].first), &info, WEXITED | WNOHANG);
        watched[i - 1].second.reset();
      }
      std::erase_if(watched, [](const auto& w) { return !w.second; });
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

void reap_later(pid_t pid, Fd pidfd) {
  Reaper& r = reaper();
  {
    std::lock_guard lock(r.mu);
    r.incoming.emplace_back(pid, std::move(pidfd));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(r.wake.get(), &one, sizeof one);
}

}  // namespace proc::internal
