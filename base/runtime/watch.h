// A watched value: one sender sets it, any number of receivers read it at any time and wait for it
// to change. Only the newest value is kept. Dropping the sender ends every wait. Used by the phone
// sessions: a stop flag (runtime::watch(false), set true once by the session, waited for by
// the forwarder or bridge), the removed-phone flag and the newest-session serial. Thread safety: any thread; one task at a time
// per Receiver object.
//
//   auto [stop, stopped] = runtime::watch(false);
//   stop.send(true);                              // the session: stop
//   if (!co_await stopped.changed() || stopped.get()) co_return;   // the bridge: changed or gone
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/runtime/internal/wait_list.h"

namespace runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace internal {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  WaitList waiters{m};
  T value;
  uint64_t version = 0;
  bool sender_gone = false;
};
}  // namespace internal

template <class T>
class WatchReceiver {
 public:
  // A copy sees what this one has seen so far.
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The current value, without marking it seen.
  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  // True when a value was set since this receiver last saw one.
  bool has_changed() const {
    std::lock_guard lk(s_->m);
    return s_->version != seen_;
  }
  // Waits until a value this receiver has not seen is set (true, and marks it seen) or the sender
  // is gone with nothing unseen (false). Cancellable.
  boost::asio::awaitable<bool> changed() {
    auto s = s_;
    auto news = [&] { return s->version != seen_ || s->sender_gone; };
    co_await internal::park(s, s->waiters, news);
    std::lock_guard lk(s->m);
    if (s->version == seen_) co_return false;
    seen_ = s->version;
    co_return true;
  }
  // True once the sender is gone.
  bool sender_gone() const {
    std::lock_guard lk(s_->m);
    return s_->sender_gone;
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  WatchReceiver(std::shared_ptr<internal::WatchState<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<internal::WatchState<T>> s_;
  uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Ends every wait.
  ~WatchSender() { release(); }

  // Sets the value and wakes every receiver waiting for a change.
  void send(T value) {
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    {
      std::lock_guard lk(s_->m);
      s_->value = std::move(value);
      ++s_->version;
      ws = s_->waiters.take_all();
    }
    internal::complete_all(ws);
  }
  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  // How many receivers wait for a change now (for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lk(s_->m);
    return s_->waiters.size();
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(s_->m);
    return WatchReceiver<T>(s_, s_->version);
  }
  // Lets the sender go now, as if it were dropped.
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    {
      std::lock_guard lk(s->m);
      s->sender_gone = true;
      ws = s->waiters.take_all();
    }
    internal::complete_all(ws);
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<internal::WatchState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::WatchState<T>> s_;
};

// A new watched value: its sender and a first receiver (which has seen `initial`).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<internal::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace runtime
