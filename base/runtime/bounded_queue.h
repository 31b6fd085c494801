// A bounded multi-producer first-in first-out queue: a sender that finds `capacity` items waiting
// waits for room, and waiting senders get room in the order in which they came. A queue made with
// a byte bound also weighs each item (a function of the item's own size) and keeps the items it
// holds within that many bytes together: a sender whose item would pass the bound waits as for a
// full queue, except that an item larger than the whole bound still goes in alone, once the queue
// is empty. The queue ends for the receiver when the last sender is gone and nothing is left; when
// the receiver is dropped (or closes it), every later send fails and senders waiting for room are
// released with a failure. Room can also be promised ahead of an item (reserve): a reservation
// waits in the same line, holds its place and bytes while its owner makes the item, then puts the
// item in at once. Used for the phone session's writer queue (256 messages, 8 MiB), where a
// forwarder takes an answer's room before it reads the answer.
// Thread safety: any thread; one task at a time per Sender or Receiver object.
//
//   auto [tx, rx] = runtime::bounded_queue<ToPhone>(256, 8 << 20, &remote::queued_bytes);
//   if (!co_await tx.send(message)) { /* the writer is gone */ }
//   while (auto m = co_await rx.receive()) write(*m);
//   if (auto room = co_await tx.reserve(length)) room->send(read_message());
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
class BoundedReservation;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity, size_t max_bytes,
                                                              size_t (*weigh)(const T&));

namespace internal {
template <class T>
struct BoundedState : QueueCore<T> {
  using Weigh = size_t (*)(const T&);
  BoundedState(size_t cap, size_t bytes, Weigh w) : capacity(cap < 1 ? 1 : cap), max_bytes(bytes), weigh(w) {}
  WaitList sender_wait{this->m};  // senders waiting for room, each woken with room reserved for its item
  size_t capacity;
  size_t max_bytes;               // SIZE_MAX: bounded by count only
  Weigh weigh;                    // null: every item weighs nothing
  size_t reserved = 0;            // slots promised to woken senders
  size_t reserved_bytes = 0;      // and the bytes of their items
  size_t held_bytes = 0;          // the bytes of the items in the queue
  std::deque<size_t> weights;     // each item's bytes, in queue order

  size_t weight_of(const T& item) const { return weigh ? weigh(item) : 0; }
  // Under m: whether an item of `bytes` bytes finds room now.
  bool has_room(size_t bytes) const {
    if (this->items.size() + reserved >= capacity) return false;
    if (this->items.empty() && reserved == 0) return true;  // an item larger than the bound goes alone
    const size_t taken = held_bytes + reserved_bytes;
    return taken <= max_bytes && bytes <= max_bytes - taken;
  }
  // Under m: room for an item of `bytes` bytes, promised to a sender.
  void reserve(size_t bytes) {
    ++reserved;
    reserved_bytes += bytes;
  }
  void unreserve(size_t bytes) {
    --reserved;
    reserved_bytes -= bytes;
  }
  // Under m: puts `item` of `bytes` bytes at the end.
  void admit(T&& item, size_t bytes) {
    this->items.push_back(std::move(item));
    weights.push_back(bytes);
    held_bytes += bytes;
  }
  // Under m: wakes the waiting senders in order while the oldest one's item finds room, reserving it.
  void hand_out_room(std::vector<std::shared_ptr<Waiter>>& out) {
    while (Waiter* w = sender_wait.front()) {
      if (!has_room(w->amount)) break;
      reserve(w->amount);
      out.push_back(sender_wait.pop());
    }
  }
  // The close releases the senders waiting for room, with a failure.
  WaitList& woken_on_close() { return sender_wait; }
  void item_taken(std::vector<std::shared_ptr<Waiter>>& wake) {
    held_bytes -= weights.front();
    weights.pop_front();
    hand_out_room(wake);
  }
};
}  // namespace internal

// is_closed() and release() come from the shared sender.
template <class T>
class BoundedSender : public internal::QueueSenderBase<internal::BoundedState<T>> {
 public:
  // Queues `item`, first waiting for room if the queue is full (or, with a byte bound, has too little room for
  // it). False (the item is dropped) when the receiver is gone. Cancellable: a cancelled send queues nothing
  // and gives its room on.
  boost::asio::awaitable<bool> send(T item) {
    auto s = this->s_;
    if (!s) co_return false;
    const size_t bytes = s->weight_of(item);
    co_await wait_for_room(s, bytes);
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    bool cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
    bool sent = false;
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    {
      std::lock_guard lk(s->m);
      if (!s->closed) {
        s->unreserve(bytes);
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
  // Room for an item of `bytes` bytes, promised ahead of the item: waits as send() would, in the same line, then
  // holds one place and `bytes` until the reservation sends its item or goes. Nothing when the receiver is gone.
  // Cancellable: a cancelled wait promises nothing and gives its room on.
  boost::asio::awaitable<std::optional<BoundedReservation<T>>> reserve(size_t bytes) {
    auto s = this->s_;
    if (!s) co_return std::nullopt;
    co_await wait_for_room(s, bytes);
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    bool cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    bool promised = false;
    {
      std::lock_guard lk(s->m);
      if (!s->closed) {
        if (cancelled) {
          s->unreserve(bytes);
          s->hand_out_room(wake);
        } else {
          promised = true;  // the room stays reserved, now for the reservation
        }
      }
    }
    internal::complete_all(wake);
    if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!promised) co_return std::nullopt;
    co_return BoundedReservation<T>(*this, bytes);
  }
  // Room for an item of `bytes` bytes if there is room now and no sender waits (as try_send); nothing otherwise.
  std::optional<BoundedReservation<T>> try_reserve(size_t bytes) {
    auto s = this->s_;
    if (!s) return std::nullopt;
    {
      std::lock_guard lk(s->m);
      if (s->closed || !s->sender_wait.empty() || !s->has_room(bytes)) return std::nullopt;
      s->reserve(bytes);
    }
    return BoundedReservation<T>(*this, bytes);
  }
  // Queues `item` if there is room for it now and no sender waits; false otherwise (the item is dropped).
  [[nodiscard]] bool try_send(T item) {
    auto s = this->s_;
    if (!s) return false;
    const size_t bytes = s->weight_of(item);
    std::shared_ptr<internal::Waiter> w;
    {
      std::lock_guard lk(s->m);
      if (s->closed || !s->sender_wait.empty() || !s->has_room(bytes)) return false;
      s->admit(std::move(item), bytes);
      w = s->receiver_wait.pop();
    }
    if (w) w->complete({});
    return true;
  }
  // True while a try_send() of an item of `bytes` bytes now would find no room: `capacity` items are held or
  // promised, their bytes leave too little room, or a sender waits for room. A closed queue is not full (its sends
  // fail for that reason). A sole sender that never waits can count on a false answer until it sends: only the
  // receiver changes the room meanwhile, and it only makes more.
  bool full(size_t bytes = 0) const {
    if (!this->s_) return false;
    std::lock_guard lk(this->s_->m);
    return !this->s_->closed && (!this->s_->sender_wait.empty() || !this->s_->has_room(bytes));
  }
  // How many senders wait for room now (for tests and diagnostics).
  size_t waiting() const {
    if (!this->s_) return 0;
    std::lock_guard lk(this->s_->m);
    return this->s_->sender_wait.size();
  }
  // The bytes of the items held in the queue now, by the queue's weighing (for tests and diagnostics).
  size_t bytes() const {
    if (!this->s_) return 0;
    std::lock_guard lk(this->s_->m);
    return this->s_->held_bytes;
  }

 private:
  using Base = internal::QueueSenderBase<internal::BoundedState<T>>;
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue<T>(size_t, size_t, size_t (*)(const T&));
  friend class BoundedReservation<T>;
  explicit BoundedSender(std::shared_ptr<internal::BoundedState<T>> s) : Base(std::move(s)) {}

  // Waits until room for an item of `bytes` bytes is reserved, or the queue is closed. A cancelled wait passes
  // the room it could not take on to the sender behind it and throws.
  static boost::asio::awaitable<void> wait_for_room(std::shared_ptr<internal::BoundedState<T>> s, size_t bytes) {
    auto room_or_closed = [&] {
      if (s->closed) return true;
      if (!s->sender_wait.empty() || !s->has_room(bytes)) return false;
      s->reserve(bytes);
      return true;
    };
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    try {
      co_await internal::park_wait(s, s->sender_wait, room_or_closed, internal::AbortOnCancel{}, bytes);
    } catch (const boost::system::system_error&) {
      // Cancelled while waiting: the sender behind this one may find the room this one could not.
      {
        std::lock_guard lk(s->m);
        s->hand_out_room(wake);
      }
      internal::complete_all(wake);
      throw;
    }
  }
};

// Room promised in a bounded queue (BoundedSender::reserve): one place and a number of bytes, held until the
// reservation sends its item or goes, which gives the room back. Counts as a sender while it holds room. Move-only;
// one task at a time.
template <class T>
class BoundedReservation {
 public:
  BoundedReservation(BoundedReservation&& o) noexcept
      : sender_(std::move(o.sender_)), bytes_(std::exchange(o.bytes_, 0)), held_(std::exchange(o.held_, false)) {}
  BoundedReservation& operator=(BoundedReservation&& o) noexcept {
    if (this != &o) {
      release();
      sender_ = std::move(o.sender_);
      bytes_ = std::exchange(o.bytes_, 0);
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  BoundedReservation(const BoundedReservation&) = delete;
  BoundedReservation& operator=(const BoundedReservation&) = delete;
  ~BoundedReservation() { release(); }

  // The bytes promised.
  size_t bytes() const { return bytes_; }
  // Queues `item` at once in the promised place, whatever it weighs: the queue holds more than its byte bound by
  // what the item weighs beyond the promise, so the caller promises at least that much. False (the item is
  // dropped) when the receiver is gone or the room was already used or given back.
  bool send(T item) {
    auto s = sender_.s_;
    if (!s || !std::exchange(held_, false)) return false;
    const size_t weight = s->weight_of(item);
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    bool sent = false;
    {
      std::lock_guard lk(s->m);
      if (!s->closed) {
        s->unreserve(bytes_);
        s->admit(std::move(item), weight);
        if (auto w = s->receiver_wait.pop()) wake.push_back(std::move(w));
        s->hand_out_room(wake);  // an item lighter than its promise leaves room to others
        sent = true;
      }
    }
    internal::complete_all(wake);
    sender_.release();
    return sent;
  }
  // Gives the room back now, to the senders waiting for it.
  void release() {
    auto s = sender_.s_;
    if (s && std::exchange(held_, false)) {
      std::vector<std::shared_ptr<internal::Waiter>> wake;
      {
        std::lock_guard lk(s->m);
        if (!s->closed) {
          s->unreserve(bytes_);
          s->hand_out_room(wake);
        }
      }
      internal::complete_all(wake);
    }
    sender_.release();
  }

 private:
  friend class BoundedSender<T>;
  BoundedReservation(const BoundedSender<T>& sender, size_t bytes) : sender_(sender), bytes_(bytes), held_(true) {}
  BoundedSender<T> sender_;
  size_t bytes_ = 0;
  bool held_ = false;
};

// receive(), try_receive() (which gives the freed room to the oldest waiting sender) and close()
// (which also releases waiting senders with a failure) come from the shared receiver. Dropping it
// closes the queue and drops what is still in it.
template <class T>
class BoundedReceiver : public internal::QueueReceiverBase<internal::BoundedState<T>> {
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
