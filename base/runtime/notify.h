// A wake-up: notify_waiters() wakes every task that is waiting on it at that moment and stores
// nothing, so a signal given while nobody waits is lost and a wait begun later does not see it.
// A wait begins when the waiting task starts it (the call to wait() being awaited).
// Used by the link (replacement credential, credential arrived) and the gateway credential.
// Thread safety: every member may be called from any thread at any time.
//
//   runtime::Notify arrived;
//   co_await arrived.wait();            // task A: parks until the next signal
//   arrived.notify_waiters();           // anywhere: wakes A (and every other waiting task)
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

#include "base/runtime/internal/wait_list.h"

namespace runtime {

class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  // Waits still parked are ended with operation_aborted.
  ~Notify() {
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    {
      std::lock_guard lk(s_->m);
      ws = s_->waiters.take_all();
    }
    internal::complete_all(ws, boost::asio::error::operation_aborted);
  }
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Waits for the next notify_waiters(). Cancellable: a cancelled wait leaves nothing behind.
  boost::asio::awaitable<void> wait() {
    return internal::park(s_, s_->waiters, [] { return false; });
  }

  // Wakes every task waiting now; with nobody waiting it does nothing at all.
  void notify_waiters() {
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    {
      std::lock_guard lk(s_->m);
      ws = s_->waiters.take_all();
    }
    internal::complete_all(ws);
  }

  // How many tasks are waiting now (for tests and diagnostics).
  size_t waiting() const {
    std::lock_guard lk(s_->m);
    return s_->waiters.size();
  }

 private:
  struct State {
    std::mutex m;
    internal::WaitList waiters{m};
  };
  std::shared_ptr<State> s_;
};

}  // namespace runtime
