// Sleeps and time limits. sleep() and sleep_until() wait on the calling task's executor;
// timeout() puts a time limit around any pending operation: the operation is cancelled when the
// limit runs out first. Durations come from the timings record (base/runtime/timings.h), so
// tests can shrink them. Thread safety: call from a task.
//
//   co_await runtime::sleep(runtime::timings().link.first_retry);
//   std::optional<Reply<json::Value>> r = co_await runtime::timeout(60s, rx.receive());
//   if (!r) { /* no reply in 60 s; the receive was cancelled */ }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "base/runtime/select.h"

namespace runtime {

using Clock = std::chrono::steady_clock;

// Waits until `d` has passed. Cancellable.
inline Awaitable<void> sleep(Clock::duration d) {
  Executor ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_await internal::throw_if_cancelled();  // a timer that fired as the task was cancelled
}

// Waits until the monotonic clock reaches `when` (at once if it has). Cancellable.
inline Awaitable<void> sleep_until(Clock::time_point when) {
  Executor ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_await internal::throw_if_cancelled();
}

// Runs `op` for at most `limit`: its value, or nothing when the limit ran out first (`op` was
// then cancelled and has stopped).
template <class T>
Awaitable<std::optional<T>> timeout(Clock::duration limit, Awaitable<T> op) {
  auto limit_wait = sleep(limit);
  auto r = co_await select(std::move(op), std::move(limit_wait));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}
// For an operation without a value: true when it ended within `limit`.
inline Awaitable<bool> timeout(Clock::duration limit, Awaitable<void> op) {
  auto limit_wait = sleep(limit);
  auto r = co_await select(std::move(op), std::move(limit_wait));
  co_return r.index() == 0;
}

// timeout() with a deadline on the monotonic clock.
template <class T>
Awaitable<std::optional<T>> timeout_at(Clock::time_point deadline, Awaitable<T> op) {
  auto deadline_wait = sleep_until(deadline);
  auto r = co_await select(std::move(op), std::move(deadline_wait));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}
inline Awaitable<bool> timeout_at(Clock::time_point deadline, Awaitable<void> op) {
  auto deadline_wait = sleep_until(deadline);
  auto r = co_await select(std::move(op), std::move(deadline_wait));
  co_return r.index() == 0;
}

}  // namespace runtime
