// Select: waits for whichever of several waits ends first and cancels the others (the losers),
// then waits until they have stopped. Which wait starts first is chosen at random on each call,
// so when several are ready at once none has priority. The runtime's own receives take nothing
// when they lose, so no item is lost to a losing branch; a branch that cannot be cancelled keeps
// the select waiting until it ends. A losing Asio or Beast I/O operation is cancelled outright
// and may leave its stream unusable (a websocket read that loses can end the websocket): race a
// socket read only where the connection ends anyway, otherwise give reads a task of their own.
// Thread safety: call from a task; the branches may refer to the caller's locals, since select()
// returns only after every branch has stopped.
//
//   auto r = co_await runtime::select(rx.receive(), replaced.wait());
//   if (r.index() == 0) { std::optional<Frame> frame = std::get<0>(std::move(r)); ... }
//   else { /* replaced */ }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "base/runtime/internal/wait_list.h"
#include "base/runtime/task.h"

namespace runtime {

namespace internal {

// A random order of 0..n-1 (the order in which select starts its branches).
void shuffle_indices(size_t* first, size_t n);

template <class... Ts>
struct SelectState {
  static constexpr size_t N = sizeof...(Ts);
  using Result = std::variant<ValueOf<Ts>...>;

  explicit SelectState(Executor ex, Awaitable<Ts>... b) : strand(std::move(ex)), branches(std::move(b)...) {}

  Executor strand;  // every branch runs here; signals and `started`/`ended` are touched only here
  std::tuple<Awaitable<Ts>...> branches;
  std::array<boost::asio::cancellation_signal, N> signals;
  std::array<bool, N> started{};
  std::array<bool, N> ended{};

  std::mutex m;
  WaitList done_wait{m};
  size_t running = N;
  bool decided = false;
  std::optional<Result> value;
  std::exception_ptr error;

  // On `strand`, by the first branch to end: cancels every other branch still running.
  void cancel_others(size_t winner) {
    for (size_t j = 0; j < N; ++j)
      if (j != winner && started[j] && !ended[j]) signals[j].emit(boost::asio::cancellation_type::terminal);
  }
  template <size_t I, class V>
  void win(V&& v) {
    {
      std::lock_guard lk(m);
      if (decided) return;
      decided = true;
      value.emplace(std::in_place_index<I>, std::forward<V>(v));
    }
    cancel_others(I);
  }
  void fail(size_t i, std::exception_ptr e) {
    {
      std::lock_guard lk(m);
      if (decided) return;
      decided = true;
      error = e;
    }
    cancel_others(i);
  }
  void branch_done() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(m);
      if (--running == 0) w = done_wait.pop();
    }
    if (w) w->complete({});
  }
};

template <size_t I, class S, class T>
Awaitable<void> select_branch(std::shared_ptr<S> s, Awaitable<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      s->template win<I>(std::monostate{});
    } else {
      T value = co_await std::move(body);
      s->template win<I>(std::move(value));
    }
  } catch (...) {
    s->fail(I, std::current_exception());
  }
}

template <size_t I, class S>
void start_branch(const std::shared_ptr<S>& s) {
  bool skip;
  {
    std::lock_guard lk(s->m);
    skip = s->decided;  // an earlier branch already ended: this one never starts
  }
  if (skip) {
    s->ended[I] = true;
    s->branch_done();
    return;
  }
  s->started[I] = true;
  boost::asio::co_spawn(s->strand, select_branch<I>(s, std::move(std::get<I>(s->branches))),
                        boost::asio::bind_cancellation_slot(s->signals[I].slot(), [s](std::exception_ptr) {
                          s->ended[I] = true;
                          s->branch_done();
                        }));
}

template <class S, size_t... I>
void start_branches(const std::shared_ptr<S>& s, std::index_sequence<I...>) {
  std::array<size_t, S::N> order{I...};
  shuffle_indices(order.data(), order.size());
  for (size_t k : order) ((k == I ? start_branch<I>(s) : void()), ...);
}

}  // namespace internal

// Waits for the first of `branches` to end and gives its value at its own index (a void branch
// gives std::monostate); if that first branch threw, rethrows its exception. The others are
// cancelled and waited for; what they give is dropped. Cancelling the caller cancels every branch.
template <class... Ts>
Awaitable<std::variant<internal::ValueOf<Ts>...>> select(Awaitable<Ts>... branches) {
  using S = internal::SelectState<Ts...>;
  // Each value is named before it is awaited on: g++ 12 mishandles temporaries inside co_await.
  co_await internal::throw_if_cancelled();
  Executor caller = co_await boost::asio::this_coro::executor;
  auto s = std::make_shared<S>(internal::new_strand(caller), std::move(branches)...);
  boost::asio::post(s->strand, [s] { internal::start_branches(s, std::index_sequence_for<Ts...>{}); });
  auto all_stopped = [s] { return s->running == 0; };
  auto pass_on_cancel = [s] {
    boost::asio::post(s->strand, [s] {
      for (size_t j = 0; j < S::N; ++j)
        if (s->started[j] && !s->ended[j]) s->signals[j].emit(boost::asio::cancellation_type::terminal);
    });
    return false;  // stay parked until every branch has stopped
  };
  co_await internal::park_wait(s, s->done_wait, all_stopped, pass_on_cancel);
  co_await internal::throw_if_cancelled();  // the caller was cancelled: even a winner's value is dropped
  std::exception_ptr error;
  std::optional<typename S::Result> value;
  {
    std::lock_guard lk(s->m);
    error = s->error;
    value = std::move(s->value);
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace runtime
