// A bounded multi-producer first-in first-out queue: a sender that finds `capacity` items waiting
// waits for room, and waiting senders get room in the order in which they came. The queue ends
// for the receiver when the last sender is gone and nothing is left; when the receiver is dropped
// (or closes it), every later send fails and senders waiting for room are released with a
// failure. Used for the phone session's writer queue (256 messages).
// Thread safety: any thread; one task at a time per Sender or Receiver object.
//
//   auto [tx, rx] = runtime::bounded_queue<ToPhone>(256);
//   if (!co_await tx.send(message)) { /* the writer is gone */ }
//   while (auto m = co_await rx.receive()) write(*m);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "base/runtime/internal/queue_core.h"

namespace runtime {

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity);

namespace internal {
template <class T>
struct BoundedState : QueueCore<T> {
  explicit BoundedState(size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  WaitList sender_wait{this->m};  // senders waiting for room, each woken with a slot reserved for it
  size_t capacity;
  size_t reserved = 0;

  bool has_room() const { return this->items.size() + reserved < capacity; }
  // Under m: wakes waiting senders while there is room, reserving a slot for each.
  void hand_out_room(std::vector<std::shared_ptr<Waiter>>& out) {
    while (has_room()) {
      auto w = sender_wait.pop();
      if (!w) break;
      ++reserved;
      out.push_back(std::move(w));
    }
  }
  // The close releases the senders waiting for room, with a failure.
  WaitList& woken_on_close() { return sender_wait; }
  void item_taken(std::vector<std::shared_ptr<Waiter>>& wake) { hand_out_room(wake); }
};
}  // namespace internal

// is_closed() and release() come from the shared sender.
template <class T>
class BoundedSender : public internal::QueueSenderBase<internal::BoundedState<T>> {
 public:
  // Queues `item`, first waiting for room if the queue is full. False (the item is dropped) when
  // the receiver is gone. Cancellable: a cancelled send queues nothing and gives its room on.
  boost::asio::awaitable<bool> send(T item) {
    auto s = this->s_;
    if (!s) co_return false;
    auto room_or_closed = [&] {
      if (s->closed) return true;
      if (!s->sender_wait.empty() || !s->has_room()) return false;
      ++s->reserved;
      return true;
    };
    co_await internal::park_wait(s, s->sender_wait, room_or_closed);
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    bool cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
    bool sent = false;
    {
      std::lock_guard lk(s->m);
      if (!s->closed) {
        --s->reserved;
        if (cancelled) {
          s->hand_out_room(wake);
        } else {
          s->items.push_back(std::move(item));
          if (auto w = s->receiver_wait.pop()) wake.push_back(std::move(w));
          sent = true;
        }
      }
    }
    internal::complete_all(wake);
    if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return sent;
  }
  // Queues `item` if there is room now and no sender waits; false otherwise (the item is dropped).
  [[nodiscard]] bool try_send(T item) {
    auto full = [this] { return !this->s_->sender_wait.empty() || !this->s_->has_room(); };
    return this->push_now(std::move(item), full);
  }
  // True while a try_send() now would find no room: `capacity` items are held or promised, or a sender waits for
  // room. A closed queue is not full (its sends fail for that reason). A sole sender that never waits can count
  // on a false answer until it sends: only the receiver changes the room meanwhile, and it only makes more.
  bool full() const {
    if (!this->s_) return false;
    std::lock_guard lk(this->s_->m);
    return !this->s_->closed && (!this->s_->sender_wait.empty() || !this->s_->has_room());
  }
  // How many senders wait for room now (for tests and diagnostics).
  size_t waiting() const {
    if (!this->s_) return 0;
    std::lock_guard lk(this->s_->m);
    return this->s_->sender_wait.size();
  }

 private:
  using Base = internal::QueueSenderBase<internal::BoundedState<T>>;
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue<T>(size_t);
  explicit BoundedSender(std::shared_ptr<internal::BoundedState<T>> s) : Base(std::move(s)) {}
};

// receive(), try_receive() (which gives the freed room to the oldest waiting sender) and close()
// (which also releases waiting senders with a failure) come from the shared receiver. Dropping it
// closes the queue and drops what is still in it.
template <class T>
class BoundedReceiver : public internal::QueueReceiverBase<internal::BoundedState<T>> {
 private:
  using Base = internal::QueueReceiverBase<internal::BoundedState<T>>;
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue<T>(size_t);
  explicit BoundedReceiver(std::shared_ptr<internal::BoundedState<T>> s) : Base(std::move(s)) {}
};

// A new bounded queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity) {
  auto s = std::make_shared<internal::BoundedState<T>>(capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace runtime
