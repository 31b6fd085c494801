// The one parking mechanism under every waiting primitive of the runtime (notify, mutex, queues,
// reply, broadcast, watch, select): a first-in first-out list of parked waits guarded by the
// primitive's own std::mutex, each wait completed exactly once, by a waker or by cancellation.
// Internal to shared/runtime. Thread safety: every WaitList call needs the owner's mutex held;
// Waiter::complete and complete_all are called without it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace runtime::internal {

// One parked wait. Whoever takes it out of its list (under the list's mutex) completes it.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Hands the completion to the waiting coroutine's own executor; never runs it inline.
  virtual void complete(boost::system::error_code ec) = 0;

  // What the wait asks for, where a waker hands out amounts (the bounded queue's bytes); set when it is parked,
  // read by wakers under the list's mutex.
  std::size_t amount = 0;

 private:
  friend class WaitList;
  bool linked_ = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
};

class WaitList {
 public:
  explicit WaitList(std::mutex& m) : m_(m) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  std::mutex& mutex() const { return m_; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  // The oldest parked wait, left in the list; null when none.
  Waiter* front() const { return list_.empty() ? nullptr : list_.front().get(); }

  void push(std::shared_ptr<Waiter> w) {
    w->linked_ = true;
    list_.push_back(std::move(w));
    list_.back()->pos_ = std::prev(list_.end());
  }
  // The oldest parked wait, taken out of the list; null when none.
  std::shared_ptr<Waiter> pop() {
    if (list_.empty()) return nullptr;
    auto w = std::move(list_.front());
    list_.pop_front();
    w->linked_ = false;
    return w;
  }
  // Takes `w` out; false when it was no longer listed (already woken).
  bool remove(Waiter* w) {
    if (!w->linked_) return false;
    w->linked_ = false;
    list_.erase(w->pos_);
    return true;
  }
  std::vector<std::shared_ptr<Waiter>> take_all() {
    std::vector<std::shared_ptr<Waiter>> out;
    while (auto w = pop()) out.push_back(std::move(w));
    return out;
  }

 private:
  std::mutex& m_;
  std::list<std::shared_ptr<Waiter>> list_;
};

inline void complete_all(std::vector<std::shared_ptr<Waiter>>& ws, boost::system::error_code ec = {}) {
  for (auto& w : ws) w->complete(ec);
  ws.clear();
}

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  explicit WaiterImpl(Handler h) : handler_(std::move(h)) {}
  void complete(boost::system::error_code ec) override {
    auto ex = boost::asio::get_associated_executor(handler_);
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    boost::asio::post(ex, [h = std::move(handler_), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
};

// What a parked wait does when its coroutine is cancelled: by default it leaves the list and
// completes with operation_aborted. A policy returning false keeps it parked (select uses that
// to pass the cancellation on to its branches and wait for them).
struct AbortOnCancel {
  bool operator()() const { return true; }
};

template <class OnCancel>
class CancelHandler {
 public:
  CancelHandler(std::shared_ptr<void> keep, WaitList* list, std::weak_ptr<Waiter> w, OnCancel on_cancel)
      : keep_(std::move(keep)), list_(list), waiter_(std::move(w)), on_cancel_(std::move(on_cancel)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none)
      return;
    auto w = waiter_.lock();
    if (!w || !on_cancel_()) return;
    {
      std::lock_guard lk(list_->mutex());
      if (!list_->remove(w.get())) return;
    }
    w->complete(boost::asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<void> keep_;  // keeps the list's owner alive while the slot holds this handler
  WaitList* list_;
  std::weak_ptr<Waiter> waiter_;
  OnCancel on_cancel_;
};

// Throws operation_aborted when the calling coroutine has been cancelled. Used after a parked wait
// resumes and before anything is taken, so that a cancelled task (or a losing select branch) takes
// nothing and runs nothing after the wait.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// The initiation of a parked wait: completes it at once when `ready()` (called under the list's mutex) holds,
// else parks it on `list` with its cancellation handler and hands it to `parked`, still under the mutex.
template <class Ready, class OnCancel, class Parked>
auto park_initiation(std::shared_ptr<void>& keep, WaitList& list, Ready& ready, OnCancel& on_cancel, Parked parked) {
  return [&, parked = std::move(parked)](auto handler) mutable {
    using H = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<WaiterImpl<H>>(std::move(handler));
    {
      std::lock_guard lk(list.mutex());
      if (!ready()) {
        list.push(w);
        if (slot.is_connected())
          slot.template emplace<CancelHandler<OnCancel>>(keep, &list, std::weak_ptr<Waiter>(w), std::move(on_cancel));
        parked(std::weak_ptr<Waiter>(w));
        return;
      }
    }
    w->complete({});
  };
}

// Parks the calling coroutine on `list` until `ready()` (called under the list's mutex; it may
// claim what it finds) holds at the start, or a waker pops and completes the wait. `keep` must
// own the list. The parked wait asks for `amount` (Waiter::amount). Throws operation_aborted when
// the coroutine is cancelled while parked; a wait completed by a waker returns normally even if
// the cancellation came just after (see park()).
template <class Ready, class OnCancel = AbortOnCancel>
boost::asio::awaitable<void> park_wait(std::shared_ptr<void> keep, WaitList& list, Ready ready,
                                       OnCancel on_cancel = {}, std::size_t amount = 0) {
  auto initiation = park_initiation(keep, list, ready, on_cancel, [amount](std::weak_ptr<Waiter> waiter) {
    if (auto w = waiter.lock()) w->amount = amount;
  });
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, boost::asio::use_awaitable);
}

// park_wait() with a deadline, for waits that claim nothing when woken: true when a waker completed the wait (or
// `ready()` held at the start), false when the monotonic clock reached `deadline` first. The wait itself is the
// only thing parked: the timer takes it out of the list as a waker would, so waking costs one hand-off to the
// waiting coroutine's executor, as for park(). Throws operation_aborted when the coroutine is cancelled.
template <class Ready>
boost::asio::awaitable<bool> park_until(std::shared_ptr<void> keep, WaitList& list, Ready ready,
                                        std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, deadline);
  AbortOnCancel on_cancel;
  auto arm = [&timer, keep, list = &list](std::weak_ptr<Waiter> waiter) {
    timer.async_wait([keep, list, waiter](boost::system::error_code ec) {
      auto w = waiter.lock();
      if (ec || !w) return;
      {
        std::lock_guard lk(list->mutex());
        if (!list->remove(w.get())) return;  // a waker or the cancellation came first
      }
      w->complete(boost::asio::error::timed_out);
    });
  };
  auto initiation = park_initiation(keep, list, ready, on_cancel, std::move(arm));
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  timer.cancel();
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_await throw_if_cancelled();
  co_return ec != boost::asio::error::timed_out;
}

// park_wait() for waits that claim nothing when woken: also throws when the coroutine was
// cancelled by the time it resumes.
template <class Ready>
boost::asio::awaitable<void> park(std::shared_ptr<void> keep, WaitList& list, Ready ready) {
  co_await park_wait(std::move(keep), list, std::move(ready));
  co_await throw_if_cancelled();
}

}  // namespace runtime::internal
