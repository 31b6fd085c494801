// An unbounded multi-producer first-in first-out queue. Putting an item on it never waits.
// Senders are copied freely; the queue ends for the receiver when the last sender is gone and
// nothing is left. The receiver closes it by close() or by being dropped: senders then see
// is_closed(), their send() fails, and closed() wakes them. Used by the link's outgoing texts
// and the fake gateway of its tests; meant next for the DevTools client and the phone sessions.
// Thread safety: any thread; one task at a time per Sender or Receiver object.
//
//   auto [tx, rx] = runtime::unbounded_queue<std::string>();
//   if (!tx.send("hello")) { /* the receiver is gone */ }
//   while (std::optional<std::string> text = co_await rx.receive()) write(*text);
//   // here every sender is gone and the queue is empty
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "base/runtime/internal/queue_core.h"

namespace runtime {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue();

namespace internal {
template <class T>
struct QueueState : QueueCore<T> {
  WaitList closed_wait{this->m};  // senders waiting for the receiver to close

  WaitList& woken_on_close() { return closed_wait; }
  void item_taken(std::vector<std::shared_ptr<Waiter>>&) {}  // there is no room to give
};
}  // namespace internal

// is_closed() and release() come from the shared sender.
template <class T>
class QueueSender : public internal::QueueSenderBase<internal::QueueState<T>> {
 public:
  // Queues `item`; false (the item is dropped) when the receiver has closed the queue.
  [[nodiscard]] bool send(T item) {
    return this->push_now(std::move(item), [] { return false; });
  }
  // Waits until the receiver closes the queue or is dropped. Cancellable.
  boost::asio::awaitable<void> closed() const {
    auto s = this->s_;
    auto is_closed = [&] { return s->closed; };
    co_await internal::park(s, s->closed_wait, is_closed);
  }

 private:
  using Base = internal::QueueSenderBase<internal::QueueState<T>>;
  friend std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue<T>();
  explicit QueueSender(std::shared_ptr<internal::QueueState<T>> s) : Base(std::move(s)) {}
};

// receive(), try_receive() and close() (refuses further items; those already queued can still
// be received) come from the shared receiver. Dropping it closes the queue and drops what is
// still in it.
template <class T>
class QueueReceiver : public internal::QueueReceiverBase<internal::QueueState<T>> {
 public:
  // True once every sender is gone (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lk(this->s_->m);
    return this->s_->senders == 0;
  }

 private:
  using Base = internal::QueueReceiverBase<internal::QueueState<T>>;
  friend std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue<T>();
  explicit QueueReceiver(std::shared_ptr<internal::QueueState<T>> s) : Base(std::move(s)) {}
};

// A new unbounded queue with one sender (copy it for more) and its receiver.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
  auto s = std::make_shared<internal::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace runtime
