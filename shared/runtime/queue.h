// An unbounded multi-producer first-in first-out queue. Putting an item on it never waits.
// Senders are copied freely; the queue ends for the receiver when the last sender is gone and
// nothing is left. The receiver closes it by close() or by being dropped: senders then see
// is_closed(), their send() fails, and closed() wakes them. Used by the link's outgoing texts,
// the DevTools client's outgoing frames and the phone session's change and finished queues.
// Thread safety: any thread; one task at a time per Sender or Receiver object.
//
//   auto [tx, rx] = rt::unbounded_queue<std::string>();
//   if (!tx.send("hello")) { /* the receiver is gone */ }
//   while (std::optional<std::string> text = co_await rx.receive()) write(*text);
//   // here every sender is gone and the queue is empty
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/runtime/internal/wait_list.h"

namespace rt {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue();

namespace internal {
template <class T>
struct QueueState {
  std::mutex m;
  WaitList receiver_wait{m};  // the receiver waiting for an item or the end
  WaitList closed_wait{m};    // senders waiting for the receiver to close
  std::deque<T> items;
  size_t senders = 1;
  bool closed = false;  // by the receiver
};
}  // namespace internal

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Queues `item`; false (the item is dropped) when the receiver has closed the queue.
  [[nodiscard]] bool send(T item) {
    if (!s_) return false;
    std::shared_ptr<internal::Waiter> w;
    {
      std::lock_guard lk(s_->m);
      if (s_->closed) return false;
      s_->items.push_back(std::move(item));
      w = s_->receiver_wait.pop();
    }
    if (w) w->complete({});
    return true;
  }
  // True once the receiver has closed the queue or been dropped.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->closed;
  }
  // Waits until the receiver closes the queue or is dropped. Cancellable.
  boost::asio::awaitable<void> closed() const {
    auto s = s_;
    auto is_closed = [&] { return s->closed; };
    co_await internal::park(s, s->closed_wait, is_closed);
  }
  // Lets this sender go now, as if it were dropped.
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::shared_ptr<internal::Waiter> w;
    {
      std::lock_guard lk(s->m);
      if (--s->senders == 0) w = s->receiver_wait.pop();
    }
    if (w) w->complete({});
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue<T>();
  explicit QueueSender(std::shared_ptr<internal::QueueState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  // Closes the queue and drops what is still in it.
  ~QueueReceiver() { drop(); }

  // The next item, in queue order; nothing once every sender is gone and the queue is empty.
  // Cancellable: a cancelled receive takes nothing from the queue.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = s_;
    auto item_or_end = [&] { return !s->items.empty() || s->senders == 0; };
    co_await internal::park(s, s->receiver_wait, item_or_end);
    co_return try_receive();
  }
  // The next item if there is one now.
  std::optional<T> try_receive() {
    std::lock_guard lk(s_->m);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  // Refuses further items; those already queued can still be received.
  void close() {
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
      ws = s_->closed_wait.take_all();
    }
    internal::complete_all(ws);
  }
  // True once every sender is gone (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lk(s_->m);
    return s_->senders == 0;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue<T>();
  explicit QueueReceiver(std::shared_ptr<internal::QueueState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    close();
    std::deque<T> left;
    {
      std::lock_guard lk(s_->m);
      left.swap(s_->items);
    }
    s_.reset();
  }
  std::shared_ptr<internal::QueueState<T>> s_;
};

// A new unbounded queue with one sender (copy it for more) and its receiver.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
  auto s = std::make_shared<internal::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace rt
