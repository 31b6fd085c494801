// A bounded multi-producer first-in first-out queue: a sender that finds `capacity` items waiting
// waits for room. A queue made with a byte bound also weighs each item (a function of the item's own
// size) and keeps the items it holds within that many bytes together: a sender whose item would pass
// the bound waits as for a full queue, except that an item larger than the whole bound still goes in
// alone, once the queue is empty and the receiver holds none: an item taken with receive_held() still
// counts in the byte bound until the receiver lets it go (done(), or its next receive), so what the
// receiver works on is counted where it waits. Senders get room strictly in the order they came: one that waits
// holds back those behind it, so the queue is what it looks like, a line (the room freed by the
// receiver is handed to the oldest waiting sender, then the next, while their items find room).
// The queue ends for the receiver when the last sender is gone and nothing is left; when the receiver
// is dropped (or closes it), every later send fails and senders waiting for room are released with a
// failure.
// Used for the phone session's writer queue (256 messages, 8 MiB of their text), which holds only
// messages ready to be sent: whatever waits on something else waits before it sends.
// Thread safety: any thread; one task at a time per Sender or Receiver object.
//
//   auto [tx, rx] = runtime::bounded_queue<std::string>(256, 8 << 20, &weigh_text);
//   if (!co_await tx.send(message)) { /* the receiver is gone */ }
//   while (auto m = co_await rx.receive()) write(*m);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/internal/queue_core.h"

namespace runtime {

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity, size_t max_bytes,
                                                              size_t (*weigh)(const T&));

namespace internal {
template <class T>
struct BoundedState : QueueCore<T> {
  using Weigh = size_t (*)(const T&);
  BoundedState(size_t cap, size_t bytes, Weigh w) : capacity(cap < 1 ? 1 : cap), max_bytes(bytes), weigh(w) {}
  WaitList sender_wait{this->m};  // senders waiting for room, oldest first, each woken with its room promised
  size_t capacity;
  size_t max_bytes;               // SIZE_MAX: bounded by count only
  Weigh weigh;                    // null: every item weighs nothing
  size_t promised = 0;            // places promised to woken senders that have not put their item in yet
  size_t promised_bytes = 0;      // and the bytes of their items
  size_t held_bytes = 0;          // the bytes of the items in the queue, and of the one in the receiver's hands
  size_t in_hand = 0;             // the bytes of the item the receiver took last and has not let go
  bool holding = false;           // whether the receiver holds that item
  std::deque<size_t> weights;     // each item's bytes, in queue order

  size_t weight_of(const T& item) const { return weigh ? weigh(item) : 0; }
  // Under m: whether an item of `bytes` bytes finds room now.
  bool has_room(size_t bytes) const {
    if (this->items.size() + promised >= capacity) return false;
    if (this->items.empty() && promised == 0 && !holding) return true;  // a larger item goes alone
    const size_t taken = held_bytes + promised_bytes;
    return taken <= max_bytes && bytes <= max_bytes - taken;
  }
  // Under m: whether a sender that has not waited may take room now: it finds room and nobody waits before it.
  bool may_go(size_t bytes) const { return sender_wait.empty() && has_room(bytes); }
  // Under m: puts `item` of `bytes` bytes at the end.
  void admit(T&& item, size_t bytes) {
    this->items.push_back(std::move(item));
    weights.push_back(bytes);
    held_bytes += bytes;
  }
  // Under m: wakes the oldest waiting senders, in order, while their items find room, promising it to them.
  void hand_out_room(std::vector<std::shared_ptr<Waiter>>& out) {
    while (Waiter* w = sender_wait.front()) {
      if (!has_room(w->amount)) break;
      ++promised;
      promised_bytes += w->amount;
      out.push_back(sender_wait.pop());
    }
  }
  // The close releases the senders waiting for room, with a failure.
  WaitList& woken_on_close() { return sender_wait; }
  void item_taken(std::vector<std::shared_ptr<Waiter>>& wake) {
    let_go();
    held_bytes -= weights.front();
    weights.pop_front();
    hand_out_room(wake);
  }
  // Under m: the front item's bytes stay counted as the one in the receiver's hands.
  void item_held(std::vector<std::shared_ptr<Waiter>>& wake) {
    let_go();
    in_hand = weights.front();
    holding = true;
    weights.pop_front();
    hand_out_room(wake);  // its place is free, its bytes are not
  }
  // Under m: the receiver no longer holds the item it took with receive_held().
  void let_go() {
    held_bytes -= in_hand;
    in_hand = 0;
    holding = false;
  }
};
}  // namespace internal

// is_closed() and release() come from the shared sender.
template <class T>
class BoundedSender : public internal::QueueSenderBase<internal::BoundedState<T>> {
 public:
  // Queues `item`, first waiting for room if the queue is full (or, with a byte bound, has too little room for
  // it) or other senders wait before it. False (the item is dropped) when the receiver is gone. Cancellable: a
  // cancelled send queues nothing and gives the room it was promised on to the senders behind it.
  boost::asio::awaitable<bool> send(T item) {
    auto s = this->s_;
    if (!s) co_return false;
    const size_t bytes = s->weight_of(item);
    auto room_or_closed = [&] {
      if (s->closed) return true;
      if (!s->may_go(bytes)) return false;
      ++s->promised;
      s->promised_bytes += bytes;
      return true;
    };
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    try {
      co_await internal::park_wait(s, s->sender_wait, room_or_closed, internal::AbortOnCancel{}, bytes);
    } catch (const boost::system::system_error&) {
      // Cancelled while parked: nothing was promised, and the senders behind it may find room now.
      {
        std::lock_guard lk(s->m);
        s->hand_out_room(wake);
      }
      internal::complete_all(wake);
      throw;
    }
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    const bool cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
    bool sent = false;
    {
      std::lock_guard lk(s->m);
      if (!s->closed) {  // room was promised: by this sender when it did not wait, else by the one that woke it
        --s->promised;
        s->promised_bytes -= bytes;
        if (cancelled) {
          s->hand_out_room(wake);
        } else {
          s->admit(std::move(item), bytes);
          if (auto w = s->receiver_wait.pop()) wake.push_back(std::move(w));
          sent = true;
        }
      }
    }
    internal::complete_all(wake);
    if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return sent;
  }
  // Queues `item` if it finds room now and nobody waits before it; false otherwise (the item is dropped).
  [[nodiscard]] bool try_send(T item) {
    auto s = this->s_;
    if (!s) return false;
    const size_t bytes = s->weight_of(item);
    std::shared_ptr<internal::Waiter> w;
    {
      std::lock_guard lk(s->m);
      if (s->closed || !s->may_go(bytes)) return false;
      s->admit(std::move(item), bytes);
      w = s->receiver_wait.pop();
    }
    if (w) w->complete({});
    return true;
  }
  // True while a try_send() of an item of `bytes` bytes now would find no room: `capacity` items are held or
  // promised, their bytes leave too little room, or senders wait. A closed queue is not full (its sends fail for
  // that reason). A sole sender that never waits can count on a false answer until it sends: only the receiver
  // changes the room meanwhile, and it only makes more.
  bool full(size_t bytes = 0) const {
    if (!this->s_) return false;
    std::lock_guard lk(this->s_->m);
    return !this->s_->closed && !this->s_->may_go(bytes);
  }
  // How many senders wait for room now (for tests and diagnostics).
  size_t waiting() const {
    if (!this->s_) return 0;
    std::lock_guard lk(this->s_->m);
    return this->s_->sender_wait.size();
  }
  // The bytes of the items held in the queue now and of the one the receiver holds, by the queue's weighing (for
  // tests and diagnostics).
  size_t bytes() const {
    if (!this->s_) return 0;
    std::lock_guard lk(this->s_->m);
    return this->s_->held_bytes;
  }

 private:
  using Base = internal::QueueSenderBase<internal::BoundedState<T>>;
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue<T>(size_t, size_t, size_t (*)(const T&));
  explicit BoundedSender(std::shared_ptr<internal::BoundedState<T>> s) : Base(std::move(s)) {}
};

// receive(), try_receive() (which gives the freed room to the oldest waiting senders) and close()
// (which also releases waiting senders with a failure) come from the shared receiver. Dropping it
// closes the queue and drops what is still in it.
template <class T>
class BoundedReceiver : public internal::QueueReceiverBase<internal::BoundedState<T>> {
 public:
  // As receive(), but the item's bytes count in the byte bound until the receiver lets it go: with done(), or
  // at its next receive of either kind. Cancellable: a cancelled wait takes nothing (and has let go).
  boost::asio::awaitable<std::optional<T>> receive_held() {
    done();
    auto s = this->s_;
    auto item_or_end = [&] { return !s->items.empty() || s->senders == 0; };
    co_await internal::park(s, s->receiver_wait, item_or_end);
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    std::optional<T> item;
    {
      std::lock_guard lk(s->m);
      if (s->items.empty()) co_return std::nullopt;
      item.emplace(std::move(s->items.front()));
      s->items.pop_front();
      s->item_held(wake);
    }
    internal::complete_all(wake);
    co_return item;
  }
  // Lets go of the item taken with receive_held(): its bytes no longer count.
  void done() {
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    {
      std::lock_guard lk(this->s_->m);
      if (!this->s_->holding) return;
      this->s_->let_go();
      this->s_->hand_out_room(wake);
    }
    internal::complete_all(wake);
  }

 private:
  using Base = internal::QueueReceiverBase<internal::BoundedState<T>>;
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue<T>(size_t, size_t, size_t (*)(const T&));
  explicit BoundedReceiver(std::shared_ptr<internal::BoundedState<T>> s) : Base(std::move(s)) {}
};

// A new bounded queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity) {
  return bounded_queue<T>(capacity, SIZE_MAX, nullptr);
}

// A new bounded queue holding at most `capacity` items (at least 1) and at most `max_bytes` bytes of them by
// `weigh` (an item's bytes, the same each time it is asked), save one larger item alone.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity, size_t max_bytes,
                                                              size_t (*weigh)(const T&)) {
  auto s = std::make_shared<internal::BoundedState<T>>(capacity, max_bytes, weigh);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace runtime
