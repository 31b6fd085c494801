// What the unbounded and the bounded queue share: the items, the count of live senders, the
// receiver's close, and the handles' copying, releasing, receiving and dropping. Each queue's
// state derives from QueueCore and adds what only it has, through two hooks called by the shared
// code:
//   WaitList& woken_on_close();  the senders' waits released when the receiver closes the queue
//   void item_taken(std::vector<std::shared_ptr<Waiter>>& wake);  under m, after the receiver took
//                                 an item; collects the waits the freed room lets go
// Internal to shared/runtime. Thread safety: as for the queues; the state's fields need m held.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/internal/wait_list.h"

namespace runtime::internal {

template <class T>
struct QueueCore {
  using Item = T;
  std::mutex m;
  WaitList receiver_wait{m};  // the receiver waiting for an item or the end
  std::deque<T> items;
  size_t senders = 1;
  bool closed = false;  // by the receiver
};

// A sender's handle: each copy counts as one more sender; the last one gone ends the queue.
template <class State>
class QueueSenderBase {
 public:
  QueueSenderBase(const QueueSenderBase& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  QueueSenderBase(QueueSenderBase&&) noexcept = default;
  QueueSenderBase& operator=(QueueSenderBase o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSenderBase() { release(); }

  // True once the receiver has closed the queue or been dropped.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->closed;
  }
  // Lets this sender go now, as if it were dropped.
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(s->m);
      if (--s->senders == 0) w = s->receiver_wait.pop();
    }
    if (w) w->complete({});
  }

 protected:
  explicit QueueSenderBase(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Queues `item` and wakes the receiver, unless the queue is closed or `refuse()` (called under
  // the mutex) says no; then the item is dropped and the answer is false.
  template <class Refuse>
  bool push_now(typename State::Item&& item, Refuse refuse) {
    if (!s_) return false;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(s_->m);
      if (s_->closed || refuse()) return false;
      s_->items.push_back(std::move(item));
      w = s_->receiver_wait.pop();
    }
    if (w) w->complete({});
    return true;
  }

  std::shared_ptr<State> s_;
};

// The receiver's handle: dropping it closes the queue and drops what is still in it.
template <class State>
class QueueReceiverBase {
 public:
  using Item = typename State::Item;

  QueueReceiverBase(QueueReceiverBase&&) noexcept = default;
  QueueReceiverBase& operator=(QueueReceiverBase&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueReceiverBase() { drop(); }

  // The next item, in queue order; nothing once every sender is gone and the queue is empty.
  // Cancellable: a cancelled receive takes nothing from the queue.
  boost::asio::awaitable<std::optional<Item>> receive() {
    auto s = s_;
    auto item_or_end = [&] { return !s->items.empty() || s->senders == 0; };
    co_await park(s, s->receiver_wait, item_or_end);
    co_return try_receive();
  }
  // The next item if there is one now.
  std::optional<Item> try_receive() {
    std::vector<std::shared_ptr<Waiter>> wake;
    std::optional<Item> item;
    {
      std::lock_guard lk(s_->m);
      if (s_->items.empty()) return std::nullopt;
      item.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      s_->item_taken(wake);
    }
    complete_all(wake);
    return item;
  }
  // Refuses further items and wakes the senders waiting on the close; queued items stay.
  void close() {
    std::vector<std::shared_ptr<Waiter>> ws;
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
      ws = s_->woken_on_close().take_all();
    }
    complete_all(ws);
  }

 protected:
  explicit QueueReceiverBase(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::shared_ptr<State> s_;

 private:
  void drop() {
    if (!s_) return;
    close();
    std::deque<Item> left;  // destroyed after the mutex is let go
    {
      std::lock_guard lk(s_->m);
      left.swap(s_->items);
    }
    s_.reset();
  }
};

}  // namespace runtime::internal
