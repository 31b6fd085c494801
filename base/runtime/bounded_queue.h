// A bounded multi-producer first-in first-out queue: a sender that finds `capacity` items waiting
// waits for room. A queue made with a byte bound also weighs each item (a function of the item's own
// size) and keeps the items it holds within that many bytes together: a sender whose item would pass
// the bound waits as for a full queue, except that an item larger than the whole bound still goes in
// alone, once the queue is empty. The queue ends for the receiver when the last sender is gone and
// nothing is left; when the receiver is dropped (or closes it), every later send fails and senders
// waiting for room are released with a failure. Room can also be promised ahead of an item (reserve):
// a reservation waits in the same line, holds its place and bytes while its owner makes the item, then
// puts the item in at once; a reservation can grow while the item is made (grow).
// Who gets room, in this order:
// 1. the oldest waiting sender, as soon as its item finds room;
// 2. a later sender (waiting, or arriving) whose item finds room while the oldest's does not: it goes
//    first, until `capacity` senders have so passed the oldest one; from then on everyone waits behind
//    it (so a large item never keeps smaller ones out while their room is there, nor waits for good);
// 3. a reservation's growth whenever it finds room (it finishes an item under way): it is never held
//    back by the count of 2; and when the queue is empty and every byte promised belongs to
//    reservations waiting to grow, the oldest of them grows past the bound (as a larger item goes
//    alone), since nothing else would free room.
// Used for the phone session's writer queue (256 messages, 8 MiB), where a forwarder takes an
// answer's room before it reads the answer.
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

  const Waiter* passed_front = nullptr;  // the oldest waiting sender when one last went before it
  size_t passed = 0;                     // how many have gone before that one

  size_t weight_of(const T& item) const { return weigh ? weigh(item) : 0; }
  // Under m: whether an item of `bytes` bytes finds room now.
  bool has_room(size_t bytes) const {
    if (this->items.size() + reserved >= capacity) return false;
    if (this->items.empty() && reserved == 0) return true;  // an item larger than the bound goes alone
    return bytes_fit(bytes);
  }
  // Under m: whether `bytes` more fit within the byte bound (a reservation's growth needs no further place).
  bool bytes_fit(size_t bytes) const {
    const size_t taken = held_bytes + reserved_bytes;
    return taken <= max_bytes && bytes <= max_bytes - taken;
  }
  // Under m: how many waiting senders are reservations waiting to grow, and the bytes they hold.
  std::pair<size_t, size_t> growing() const {
    size_t count = 0, bytes = 0;
    sender_wait.for_each([&](const Waiter& w) {
      if (!w.grows) return;
      ++count;
      bytes += w.holds;
    });
    return {count, bytes};
  }
  // Under m: whether a reservation holding `holds` bytes may grow by `more` now, before it waits (rule 3 of the
  // header): the bytes fit, or the queue is empty and every other place and byte promised belongs to reservations
  // waiting to grow.
  bool may_grow(size_t more, size_t holds) const { return bytes_fit(more) || only_growth_promised(1, holds); }
  // Under m: whether the queue is empty and every place and byte promised, but `places` and `bytes` more, belongs
  // to reservations waiting to grow (nothing else would free room).
  bool only_growth_promised(size_t places, size_t bytes) const {
    if (!this->items.empty()) return false;
    auto [waiting, waiting_bytes] = growing();
    return reserved == waiting + places && reserved_bytes == waiting_bytes + bytes;
  }
  // Under m: whether a sender of an item of `bytes` bytes may take room now, before those that wait (rule 2 of the
  // header): it finds room, and nobody waits or the oldest waiting sender has been passed fewer than `capacity` times.
  bool may_go(size_t bytes) const { return has_room(bytes) && passes() < capacity; }
  // Under m: how many senders have gone before the oldest waiting one (none when nobody waits).
  size_t passes() const { return sender_wait.front() && sender_wait.front() == passed_front ? passed : 0; }
  // Under m: counts a sender that took room while others wait.
  void went() {
    const Waiter* front = sender_wait.front();
    if (!front) return;
    passed = passes() + 1;
    passed_front = front;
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
  // Under m: whether what waiter `w` asks for finds room now, and granting it.
  bool finds_room(const Waiter& w) const { return w.grows ? bytes_fit(w.amount) : has_room(w.amount); }
  void grant(const Waiter& w) {
    if (w.grows) reserved_bytes += w.amount;
    else reserve(w.amount);
  }
  // Under m: wakes the waiting senders that get room by the rules of the header, reserving it for them.
  void hand_out_room(std::vector<std::shared_ptr<Waiter>>& out) {
    while (Waiter* w = sender_wait.front()) {  // 1
      if (!finds_room(*w)) break;
      grant(*w);
      out.push_back(sender_wait.pop());
    }
    if (sender_wait.empty()) return;
    sender_wait.take_behind_front(  // 2 and 3
        [&](const Waiter& w) {
          if (!finds_room(w) || (!w.grows && passes() >= capacity)) return false;
          if (!w.grows) went();
          grant(w);
          return true;
        },
        out);
    Waiter* oldest_growing = sender_wait.find([](const Waiter& w) { return w.grows; });
    if (oldest_growing && only_growth_promised(0, 0)) {  // 3, past the bound
      grant(*oldest_growing);
      out.push_back(sender_wait.take(oldest_growing));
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

// Parks a sender in the line until `ready` (run under m) claims its room or finds the queue closed. The parked wait
// asks for `amount`, beside the `holds` bytes it has already when it `grows`. A cancelled wait passes the room it
// could not take on to the senders behind it, and throws.
template <class T, class Ready>
boost::asio::awaitable<void> park_for_room(std::shared_ptr<BoundedState<T>> s, Ready ready, size_t amount,
                                           bool grows = false, size_t holds = 0) {
  std::vector<std::shared_ptr<Waiter>> wake;
  try {
    co_await park_wait(s, s->sender_wait, ready, AbortOnCancel{}, amount, grows, holds);
  } catch (const boost::system::system_error&) {
    {
      std::lock_guard lk(s->m);
      s->hand_out_room(wake);
    }
    complete_all(wake);
    throw;
  }
}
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
  // Room for an item of `bytes` bytes if it may be had now (as try_send); nothing otherwise.
  std::optional<BoundedReservation<T>> try_reserve(size_t bytes) {
    auto s = this->s_;
    if (!s) return std::nullopt;
    {
      std::lock_guard lk(s->m);
      if (s->closed || !s->may_go(bytes)) return std::nullopt;
      s->went();
      s->reserve(bytes);
    }
    return BoundedReservation<T>(*this, bytes);
  }
  // Queues `item` if it may have room now (it finds room, and nobody waits or the oldest waiting sender may still
  // be passed: rule 2 of the header); false otherwise (the item is dropped).
  [[nodiscard]] bool try_send(T item) {
    auto s = this->s_;
    if (!s) return false;
    const size_t bytes = s->weight_of(item);
    std::shared_ptr<internal::Waiter> w;
    {
      std::lock_guard lk(s->m);
      if (s->closed || !s->may_go(bytes)) return false;
      s->went();
      s->admit(std::move(item), bytes);
      w = s->receiver_wait.pop();
    }
    if (w) w->complete({});
    return true;
  }
  // True while a try_send() of an item of `bytes` bytes now would find no room: `capacity` items are held or
  // promised, their bytes leave too little room, or senders wait that it may not pass. A closed queue is not full (its sends
  // fail for that reason). A sole sender that never waits can count on a false answer until it sends: only the
  // receiver changes the room meanwhile, and it only makes more.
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
      if (!s->may_go(bytes)) return false;
      s->went();
      s->reserve(bytes);
      return true;
    };
    co_await internal::park_for_room(s, room_or_closed, bytes);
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
  // Waits in line for `more` bytes beside those promised (for an item whose size shows only as it is made), then
  // holds them too: growth finds room by rule 3 of the header. False when the receiver is gone or the room was
  // already used or given back; the reservation then holds what it held. Cancellable: a cancelled wait adds
  // nothing and gives its room on.
  boost::asio::awaitable<bool> grow(size_t more) {
    auto s = sender_.s_;
    if (!s || !held_) co_return false;
    const size_t holds = bytes_;
    auto room_or_closed = [&] {
      if (s->closed) return true;
      if (!s->may_grow(more, holds)) return false;
      s->reserved_bytes += more;
      return true;
    };
    co_await internal::park_for_room(s, room_or_closed, more, true, holds);
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    bool cancelled = cs.cancelled() != boost::asio::cancellation_type::none;
    bool grown = false;
    {
      std::lock_guard lk(s->m);
      if (!s->closed) {
        if (cancelled) {
          s->reserved_bytes -= more;
          s->hand_out_room(wake);
        } else {
          bytes_ += more;
          grown = true;
        }
      }
    }
    internal::complete_all(wake);
    if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return grown;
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
