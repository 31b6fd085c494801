// A fair async mutex: tasks get the lock in the order in which they asked for it. Unlocking hands
// the lock straight to the oldest waiting task, so a task that unlocks and locks again queues
// behind those already waiting. Used around the terminal table, the call registry, the browser
// connection and the supervised browser. Thread safety: any thread; the Mutex must outlive
// every MutexGuard and every pending lock().
//
//   runtime::Mutex table_lock;
//   {
//     runtime::MutexGuard held = co_await table_lock.lock();
//     ...                                 // no other task holds it here
//   }                                     // unlocked when `held` goes
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime/internal/wait_list.h"

namespace runtime {

class Mutex;

// Holds a Mutex locked until it is destroyed or unlock() is called. Movable, not copyable.
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }
  bool owns_lock() const { return m_ != nullptr; }
  inline void unlock();

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* m) : m_(m) {}
  Mutex* m_ = nullptr;
};

class Mutex {
 public:
  Mutex() : s_(std::make_shared<State>()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock, behind every task that asked before. Cancellable: a cancelled lock()
  // leaves the queue, and one cancelled just as the lock reached it passes the lock on.
  boost::asio::awaitable<MutexGuard> lock() {
    auto free_and_first = [this] {
      if (s_->locked || !s_->waiters.empty()) return false;
      s_->locked = true;
      return true;
    };
    co_await internal::park_wait(s_, s_->waiters, free_and_first);
    MutexGuard held(this);
    co_await internal::throw_if_cancelled();  // cancelled meanwhile: `held` passes the lock on
    co_return held;
  }

  // The lock at once when it is free and nobody waits; nothing otherwise.
  std::optional<MutexGuard> try_lock() {
    std::lock_guard lk(s_->m);
    if (s_->locked || !s_->waiters.empty()) return std::nullopt;
    s_->locked = true;
    return MutexGuard(this);
  }

  // How many tasks wait for the lock now (for tests and diagnostics).
  size_t waiting() const {
    std::lock_guard lk(s_->m);
    return s_->waiters.size();
  }

 private:
  friend class MutexGuard;
  struct State {
    std::mutex m;
    internal::WaitList waiters{m};
    bool locked = false;
  };

  void unlock() {
    std::shared_ptr<internal::Waiter> next;
    {
      std::lock_guard lk(s_->m);
      next = s_->waiters.pop();
      if (!next) s_->locked = false;  // else the lock passes to `next`, still held
    }
    if (next) next->complete({});
  }

  std::shared_ptr<State> s_;
};

inline void MutexGuard::unlock() {
  if (auto* m = std::exchange(m_, nullptr)) m->unlock();
}

}  // namespace runtime
