// A bounded multi-producer first-in first-out queue: a sender that finds `capacity` items waiting
// waits for room, and waiting senders get room in the order in which they came. The queue ends
// for the receiver when the last sender is gone and nothing is left; when the receiver is dropped
// (or closes it), every later send fails and senders waiting for room are released with a
// failure. Used by the phone session's writer queue (256 messages).
// Thread safety: any thread; one task at a time per Sender or Receiver object.
//
//   auto [tx, rx] = rt::bounded_queue<ToPhone>(256);
//   if (!co_await tx.send(message)) { /* the writer is gone */ }
//   while (auto m = co_await rx.receive()) write(*m);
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
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity);

namespace internal {
template <class T>
struct BoundedState {
  explicit BoundedState(size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  std::mutex m;
  WaitList receiver_wait{m};
  WaitList sender_wait{m};  // senders waiting for room, each woken with a slot reserved for it
  std::deque<T> items;
  size_t capacity;
  size_t reserved = 0;
  size_t senders = 1;
  bool closed = false;

  bool has_room() const { return items.size() + reserved < capacity; }
  // Under m: wakes waiting senders while there is room, reserving a slot for each.
  void hand_out_room(std::vector<std::shared_ptr<Waiter>>& out) {
    while (has_room()) {
      auto w = sender_wait.pop();
      if (!w) break;
      ++reserved;
      out.push_back(std::move(w));
    }
  }
};
}  // namespace internal

template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Queues `item`, first waiting for room if the queue is full. False (the item is dropped) when
  // the receiver is gone. Cancellable: a cancelled send queues nothing and gives its room on.
  boost::asio::awaitable<bool> send(T item) {
    auto s = s_;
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
    if (!s_) return false;
    std::shared_ptr<internal::Waiter> w;
    {
      std::lock_guard lk(s_->m);
      if (s_->closed || !s_->sender_wait.empty() || !s_->has_room()) return false;
      s_->items.push_back(std::move(item));
      w = s_->receiver_wait.pop();
    }
    if (w) w->complete({});
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->closed;
  }
  // How many senders wait for room now (for tests and diagnostics).
  size_t waiting() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->m);
    return s_->sender_wait.size();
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
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue<T>(size_t);
  explicit BoundedSender(std::shared_ptr<internal::BoundedState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::BoundedState<T>> s_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BoundedReceiver() { drop(); }

  // The next item; nothing once every sender is gone and the queue is empty. Cancellable.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = s_;
    auto item_or_end = [&] { return !s->items.empty() || s->senders == 0; };
    co_await internal::park(s, s->receiver_wait, item_or_end);
    co_return try_receive();
  }
  std::optional<T> try_receive() {
    std::vector<std::shared_ptr<internal::Waiter>> wake;
    std::optional<T> item;
    {
      std::lock_guard lk(s_->m);
      if (s_->items.empty()) return std::nullopt;
      item.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      s_->hand_out_room(wake);
    }
    internal::complete_all(wake);
    return item;
  }
  // Refuses further items and releases waiting senders with a failure; queued items stay.
  void close() {
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
      ws = s_->sender_wait.take_all();
    }
    internal::complete_all(ws);
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue<T>(size_t);
  explicit BoundedReceiver(std::shared_ptr<internal::BoundedState<T>> s) : s_(std::move(s)) {}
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
  std::shared_ptr<internal::BoundedState<T>> s_;
};

// A new bounded queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(size_t capacity) {
  auto s = std::make_shared<internal::BoundedState<T>>(capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace rt
