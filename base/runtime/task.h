// Tasks: coroutines started on the runtime, each on a strand of its own (so a task never runs on
// two threads at once, while different tasks run in parallel). A TaskHandle cancels its task
// when asked or dropped: the cancellation takes effect at the task's next suspension point, where
// the pending wait ends with operation_aborted and nothing after it runs. Detached tasks run to
// their own end. Thread safety: spawn and TaskHandle may be used from any thread; a TaskHandle
// must not outlive the runtime its task runs on.
//
//   runtime::TaskHandle<void> link = runtime::spawn(runtime::runtime().executor(), run_link(state));
//   link.cancel();                                    // or just drop `link`
//   runtime::spawn_detached(ex, serve_call(base, token, ticket));
//   kit::Result<int> r = co_await runtime::spawn(ex, count()).join();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "base/kit/result.h"
#include "base/runtime/internal/wait_list.h"
#include "base/runtime/reply.h"

namespace runtime {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

namespace internal {
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A new strand on the execution context under `ex` (unwrapping a task's own strand).
Executor new_strand(const Executor& ex);
// "the task was cancelled", "the task failed: {what}" or "the task failed".
std::string fault_text(std::exception_ptr e);
// True when `e` is the operation_aborted that ends a cancelled task.
bool is_cancellation(std::exception_ptr e);
// One line on standard error for a detached task that ended by an unexpected exception.
void report_fault(std::exception_ptr e);

struct TaskState {
  Executor strand;
  boost::asio::cancellation_signal signal;  // emitted on `strand` only
  std::atomic<bool> finished{false};
};

// The body of every handled task: marks the task finished, then hands its outcome to the handle.
template <class T>
Awaitable<void> run_task(Awaitable<T> body, std::shared_ptr<TaskState> state, ReplySender<ValueOf<T>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->finished.store(true);
      std::move(done).send(std::monostate{});
    } else {
      T value = co_await std::move(body);
      state->finished.store(true);
      std::move(done).send(std::move(value));
    }
  } catch (...) {
    state->finished.store(true);
    std::move(done).fail(fault_text(std::current_exception()));
  }
}
}  // namespace internal

// Ends the calling task here, as a cancelled wait would, when it has been cancelled: for a step that must not
// follow an operation that returned its error instead of throwing when cancelled.
inline boost::asio::awaitable<void> stop_if_cancelled() { return internal::throw_if_cancelled(); }

// The handle of one spawned task. Movable, not copyable; dropping it cancels the task.
template <class T>
class [[nodiscard]] TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      cancel();
      s_ = std::move(o.s_);
      done_ = std::move(o.done_);
    }
    return *this;
  }
  ~TaskHandle() { cancel(); }

  // Asks the task to stop at its next suspension point; nothing once it has finished.
  void cancel() {
    if (!s_ || s_->finished.load()) return;
    boost::asio::post(s_->strand, [s = s_] { s->signal.emit(boost::asio::cancellation_type::terminal); });
  }
  // Lets the task run on without this handle.
  void detach() {
    s_.reset();
    done_.reset();
  }
  bool is_finished() const { return s_ && s_->finished.load(); }
  bool valid() const { return s_ != nullptr; }

  // Waits for the task's end: its value, or "the task was cancelled", or "the task failed: ...".
  // Once only. Cancelling the awaiting coroutine leaves the task running.
  Awaitable<kit::Result<T>> join() {
    Reply<internal::ValueOf<T>> r = co_await done_->receive();
    if (r.is_error()) co_return kit::Error{r.error_text()};
    if (r.is_closed()) co_return kit::Error{"the task was dropped before it finished"};
    if constexpr (std::is_void_v<T>)
      co_return kit::Result<void>{};
    else
      co_return std::move(r).value();
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(const Executor& ex, Awaitable<U> body);
  TaskHandle(std::shared_ptr<internal::TaskState> s, ReplyReceiver<internal::ValueOf<T>> done)
      : s_(std::move(s)), done_(std::make_unique<ReplyReceiver<internal::ValueOf<T>>>(std::move(done))) {}

  std::shared_ptr<internal::TaskState> s_;
  std::unique_ptr<ReplyReceiver<internal::ValueOf<T>>> done_;
};

// Starts `body` as a task of its own on the execution context of `ex` (the runtime's executor, or
// the current task's: `co_await boost::asio::this_coro::executor`).
template <class T>
TaskHandle<T> spawn(const Executor& ex, Awaitable<T> body) {
  auto s = std::make_shared<internal::TaskState>();
  s->strand = internal::new_strand(ex);
  auto [tx, rx] = reply_channel<internal::ValueOf<T>>();
  boost::asio::co_spawn(s->strand, internal::run_task<T>(std::move(body), s, std::move(tx)),
                        boost::asio::bind_cancellation_slot(
                            s->signal.slot(), [s](std::exception_ptr) { s->finished.store(true); }));
  return TaskHandle<T>(std::move(s), std::move(rx));
}

// Starts `body` as a task nobody waits for or cancels. An exception other than cancellation that
// escapes it is reported on standard error.
inline void spawn_detached(const Executor& ex, Awaitable<void> body) {
  boost::asio::co_spawn(internal::new_strand(ex), std::move(body), [](std::exception_ptr e) {
    if (e) internal::report_fault(e);
  });
}

namespace internal {
template <class T>
Awaitable<void> fulfil(std::promise<T>& p, Awaitable<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      p.set_value();
    } else {
      T value = co_await std::move(body);
      p.set_value(std::move(value));
    }
  } catch (...) {
    p.set_exception(std::current_exception());
  }
}
}  // namespace internal

// Runs `body` as a task and blocks the calling thread until it ends; gives its value or rethrows
// its exception. Never call it from a thread of the runtime.
template <class T>
T block_on(const Executor& ex, Awaitable<T> body) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(internal::new_strand(ex), internal::fulfil<T>(p, std::move(body)), boost::asio::detached);
  return f.get();
}

}  // namespace runtime
