// A broadcast of fixed depth: every subscriber receives its own copy of each item sent after it
// subscribed. The channel keeps at most the last `depth` items, each only until every subscriber
// has taken it (or left), so subscribers that keep up hold nothing; a subscriber that falls further
// behind loses the oldest and is told, on its next receive, how many it missed. When every sender
// is gone, subscribers receive what is left and then Closed. Sending never waits. Used for the
// DevTools client's events (256 deep). Thread safety: any thread; one task at a time per
// Subscription object.
//
//   runtime::BroadcastSender<CdpEvent> events(256);
//   runtime::Subscription<CdpEvent> sub = events.subscribe();
//   events.send(event);
//   runtime::Received<CdpEvent> r = co_await sub.receive();
//   if (r.item) use(*r.item); else if (r.missed) note_lost(r.missed); else /* closed */;
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/internal/wait_list.h"

namespace runtime {

// One receive from a broadcast: an item; or, when the subscriber fell behind, the number of items
// it missed (0 < missed); or neither, when every sender is gone and nothing is left.
template <class T>
struct Received {
  std::optional<T> item;
  uint64_t missed = 0;
  bool closed() const { return !item && missed == 0; }
};

namespace internal {
template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t d) : depth(d < 1 ? 1 : d) {}
  struct Kept {
    T item;
    size_t unread;  // the subscribers that have not taken it yet; never more at the front than behind it
  };
  // Drops the items at the front that every subscriber has taken.
  void release_taken() {
    while (!kept.empty() && kept.front().unread == 0) kept.pop_front();
  }
  std::mutex m;
  WaitList waiters{m};
  std::deque<Kept> kept;  // of the last `depth` items, those from the oldest some subscriber has not taken
  uint64_t next_seq = 0;  // the number of the next item sent; kept.front() is next_seq - kept.size()
  size_t depth;
  size_t senders = 1;
  size_t subscribers = 0;
};
}  // namespace internal

template <class T>
class Subscription {
 public:
  Subscription(Subscription&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Subscription() { leave(); }

  // The next item, a lag report or Closed. Cancellable: a cancelled receive takes nothing.
  boost::asio::awaitable<Received<T>> receive() {
    auto s = s_;
    auto something = [&] { return next_ < s->next_seq || s->senders == 0; };
    co_await internal::park(s, s->waiters, something);
    co_return take();
  }
  // As receive(), without waiting: nothing when no item is waiting and a sender remains.
  std::optional<Received<T>> try_receive() {
    {
      std::lock_guard lk(s_->m);
      if (next_ >= s_->next_seq && s_->senders > 0) return std::nullopt;
    }
    return take();
  }

 private:
  template <class U>
  friend class BroadcastSender;
  Subscription(std::shared_ptr<internal::BroadcastState<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {}

  Received<T> take() {
    std::lock_guard lk(s_->m);
    Received<T> r;
    uint64_t oldest = s_->next_seq - s_->kept.size();
    if (next_ < oldest) {
      r.missed = oldest - next_;
      next_ = oldest;
    } else if (next_ < s_->next_seq) {
      auto& kept = s_->kept[next_ - oldest];
      r.item.emplace(kept.item);
      --kept.unread;
      ++next_;
      s_->release_taken();
    }
    return r;
  }
  void leave() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    if (--s_->subscribers == 0) {
      s_->kept.clear();
      return;
    }
    // What this subscriber had not taken yet is no longer waited for on its behalf.
    uint64_t oldest = s_->next_seq - s_->kept.size();
    for (uint64_t i = std::max(next_, oldest); i < s_->next_seq; ++i) --s_->kept[i - oldest].unread;
    s_->release_taken();
  }

  std::shared_ptr<internal::BroadcastState<T>> s_;
  uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  // A new broadcast keeping the last `depth` items (at least 1), with this one sender.
  explicit BroadcastSender(size_t depth) : s_(std::make_shared<internal::BroadcastState<T>>(depth)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends a copy of `item` to every current subscriber; gives how many there are (with none,
  // the item is dropped).
  size_t send(T item) {
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    size_t n;
    {
      std::lock_guard lk(s_->m);
      n = s_->subscribers;
      if (n == 0) return 0;
      s_->kept.push_back({std::move(item), n});
      if (s_->kept.size() > s_->depth) s_->kept.pop_front();
      ++s_->next_seq;
      ws = s_->waiters.take_all();
    }
    internal::complete_all(ws);
    return n;
  }
  // A subscription receiving every item sent from now on.
  Subscription<T> subscribe() {
    std::lock_guard lk(s_->m);
    ++s_->subscribers;
    return Subscription<T>(s_, s_->next_seq);
  }
  // Lets this sender go now, as if it were dropped.
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::vector<std::shared_ptr<internal::Waiter>> ws;
    {
      std::lock_guard lk(s->m);
      if (--s->senders == 0) ws = s->waiters.take_all();
    }
    internal::complete_all(ws);
  }

 private:
  std::shared_ptr<internal::BroadcastState<T>> s_;
};

}  // namespace runtime
