// An async once-cell with a single run permit: the first caller runs the initialiser while later
// callers wait for it; the value, once set, never changes. A run that fails (its initialiser gives
// an error, throws, or its task is cancelled) leaves the cell empty and gives the permit on, so
// the next caller, waiting or arriving later, runs its own initialiser. For one-time async
// initialisers; nothing uses it yet. Thread safety: any thread; the cell must
// outlive every pending call.
//
//   runtime::OnceCell<ToolOutcome> cell;
//   auto run = [&]() -> runtime::Awaitable<ToolOutcome> { co_return co_await tools::run_tool(context, request); };
//   ToolOutcome out = co_await cell.get_or_init(run);     // named first: g++ 12 and co_await
#pragma once

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/kit/result.h"
#include "base/runtime/mutex.h"
#include "base/runtime/task.h"

namespace runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value once it has been set; null before.
  const T* get() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // A copy of the value, running `init` (a callable giving Awaitable<T>) first if the cell is
  // empty and it is this caller's turn. An exception from `init` reaches this caller only.
  template <class F>
  Awaitable<T> get_or_init(F init) {
    if (const T* v = get()) co_return *v;
    MutexGuard permit = co_await permit_.lock();
    if (const T* v = get()) co_return *v;
    T made = co_await init();
    value_.emplace(std::move(made));
    set_.store(true, std::memory_order_release);
    co_return *value_;
  }

  // As get_or_init, for an `init` giving Awaitable<kit::Result<T>>: an error leaves the cell
  // empty and is this caller's answer.
  template <class F>
  Awaitable<kit::Result<T>> get_or_try_init(F init) {
    if (const T* v = get()) co_return *v;
    MutexGuard permit = co_await permit_.lock();
    if (const T* v = get()) co_return *v;
    kit::Result<T> made = co_await init();
    if (!made) co_return made.error();
    value_.emplace(std::move(*made));
    set_.store(true, std::memory_order_release);
    co_return *value_;
  }

  // Sets the value if the cell is empty and no run holds the permit; false otherwise.
  bool try_set(T value) {
    auto permit = permit_.try_lock();
    if (!permit || get()) return false;
    value_.emplace(std::move(value));
    set_.store(true, std::memory_order_release);
    return true;
  }

 private:
  std::atomic<bool> set_{false};
  std::optional<T> value_;
  Mutex permit_;
};

}  // namespace runtime
