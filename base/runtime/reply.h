// A single-use reply channel: one sender delivers one value or one error text; the receiver tells
// apart a value, an error and "closed without an answer" (the sender went without answering).
// Used for DevTools replies, the code check's verdict, the picked folder and blocking-pool jobs.
// Thread safety: the two ends may be used from different threads; each end by one task at a time.
//
//   auto [tx, rx] = runtime::reply_channel<json::Value>();
//   std::move(tx).send(result);            // or std::move(tx).fail("refused"), or just drop tx
//   runtime::Reply<json::Value> r = co_await rx.receive();
//   if (r.has_value()) use(r.value()); else if (r.is_error()) report(r.error_text()); else lost();
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/kit/result.h"
#include "base/runtime/internal/wait_list.h"

namespace runtime {

// What a reply channel delivered.
template <class T>
class Reply {
 public:
  struct Closed {};
  Reply(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Reply(kit::Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  Reply(Closed) : v_(std::in_place_index<2>) {}

  bool has_value() const { return v_.index() == 0; }
  bool is_error() const { return v_.index() == 1; }
  // The sender went without answering.
  bool is_closed() const { return v_.index() == 2; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error_text() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, kit::Error, Closed> v_;
};

template <class T>
class ReplySender;
template <class T>
class ReplyReceiver;
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel();

namespace internal {
template <class T>
struct ReplyState {
  std::mutex m;
  WaitList waiters{m};
  std::optional<Reply<T>> answer;  // set once; Closed when the sender went silently
  bool receiver_gone = false;
};
}  // namespace internal

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      finish(typename Reply<T>::Closed{});
      s_ = std::move(o.s_);
    }
    return *this;
  }
  // Going without an answer closes the channel.
  ~ReplySender() { finish(typename Reply<T>::Closed{}); }

  // Delivers the value; false when the receiver is already gone (the value is dropped).
  bool send(T value) && { return finish(Reply<T>(std::move(value))); }
  // Delivers an error text; false when the receiver is already gone.
  bool fail(std::string text) && { return finish(Reply<T>(kit::Error{std::move(text)})); }
  // True once the receiver has been dropped.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->receiver_gone;
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel<T>();
  explicit ReplySender(std::shared_ptr<internal::ReplyState<T>> s) : s_(std::move(s)) {}

  bool finish(Reply<T> r) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::shared_ptr<internal::Waiter> w;
    bool delivered;
    {
      std::lock_guard lk(s->m);
      delivered = !s->receiver_gone;
      if (delivered) s->answer.emplace(std::move(r));
      w = s->waiters.pop();
    }
    if (w) w->complete({});
    return delivered;
  }

  std::shared_ptr<internal::ReplyState<T>> s_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplyReceiver() { close(); }

  // Waits for the answer. Only one receive() may be pending; after the answer has been taken,
  // a further receive() gives Closed. Cancellable: a cancelled receive takes nothing.
  boost::asio::awaitable<Reply<T>> receive() {
    auto s = s_;
    auto answered = [&] { return s->answer.has_value(); };
    co_await internal::park(s, s->waiters, answered);
    co_return take();
  }

  // receive() until the monotonic clock reaches `deadline`: nothing when the deadline came first (the answer, if
  // it comes later, waits for try_receive()). Cheaper than a receive() under runtime::timeout_at: the answer wakes the
  // waiting coroutine directly.
  boost::asio::awaitable<std::optional<Reply<T>>> receive_until(std::chrono::steady_clock::time_point deadline) {
    auto s = s_;
    auto answered = [&] { return s->answer.has_value(); };
    bool woken = co_await internal::park_until(s, s->waiters, answered, deadline);
    if (!woken) co_return std::nullopt;
    co_return take();
  }

  // The answer if it has come (value, error or closed); nothing while the sender may still answer.
  std::optional<Reply<T>> try_receive() {
    {
      std::lock_guard lk(s_->m);
      if (!s_->answer) return std::nullopt;
    }
    return take();
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel<T>();
  explicit ReplyReceiver(std::shared_ptr<internal::ReplyState<T>> s) : s_(std::move(s)) {}

  Reply<T> take() {
    std::lock_guard lk(s_->m);
    Reply<T> r = std::move(*s_->answer);
    s_->answer.emplace(typename Reply<T>::Closed{});
    return r;
  }
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_gone = true;
    s_->answer.reset();  // an answer not taken is dropped now
  }

  std::shared_ptr<internal::ReplyState<T>> s_;
};

// A new single-use channel: the sender and the receiver.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto s = std::make_shared<internal::ReplyState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace runtime
