// The blocking pool: threads apart from the async workers for synchronous work (file tools, disk
// jobs, process waits). A job's value comes back through a Job handle awaitable from a task; a
// job that ends by an exception, or is dropped unrun because the pool shuts down or cannot start
// a thread, is lost and reports kJobLost. Threads are started on demand up to a limit and leave
// after a while without work. Thread safety: any thread.
//
//   auto job = [args] { return files::read_file(args); };   // name it: g++ 12 and co_await
//   kit::Result<ToolOutcome> r = co_await runtime::run_blocking(std::move(job));
//   if (!r) return ToolOutcome::failed("the tool stopped before it finished");
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include "base/kit/result.h"
#include "base/runtime/reply.h"
#include "base/runtime/task.h"

namespace runtime {

// The error text of a lost job.
inline constexpr const char* kJobLost = "background task failed";

// The completion handle of one job.
template <class R>
class [[nodiscard]] Job {
 public:
  explicit Job(ReplyReceiver<internal::ValueOf<R>> rx) : rx_(std::move(rx)) {}
  // Waits for the job: its value, or kJobLost. Cancelling the wait does not stop the job; its
  // value is then dropped.
  Awaitable<kit::Result<R>> wait() {
    Reply<internal::ValueOf<R>> r = co_await rx_.receive();
    if (!r.has_value()) co_return kit::Error{kJobLost};
    if constexpr (std::is_void_v<R>)
      co_return kit::Result<void>{};
    else
      co_return std::move(r).value();
  }

 private:
  ReplyReceiver<internal::ValueOf<R>> rx_;
};

class BlockingPool {
 public:
  // `max_threads` at most run at once; an idle thread leaves after `keep_alive`.
  explicit BlockingPool(size_t max_threads = 512,
                        std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10));
  // shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` (a movable callable, run once on a pool thread) and gives its handle.
  template <class F>
  Job<std::invoke_result_t<F&>> submit(F job) {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = reply_channel<internal::ValueOf<R>>();
    enqueue(std::make_unique<Work<F, R>>(std::move(job), std::move(tx)));
    return Job<R>(std::move(rx));
  }

  // Drops every queued job (each reports kJobLost), refuses new ones and waits for the running
  // ones to end. Idempotent.
  void shutdown();

 private:
  struct Item {
    virtual ~Item() = default;
    virtual void run() = 0;
  };
  template <class F, class R>
  struct Work final : Item {
    Work(F f, ReplySender<internal::ValueOf<R>> tx) : f_(std::move(f)), tx_(std::move(tx)) {}
    void run() override {
      try {
        if constexpr (std::is_void_v<R>) {
          f_();
          std::move(tx_).send(std::monostate{});
        } else {
          std::move(tx_).send(f_());
        }
      } catch (...) {
        // Lost: tx_ goes without an answer.
      }
    }
    F f_;
    ReplySender<internal::ValueOf<R>> tx_;
  };

  void enqueue(std::unique_ptr<Item> item);
  void work();

  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::unique_ptr<Item>> queue_;
  size_t max_threads_;
  std::chrono::steady_clock::duration keep_alive_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopped_ = false;
};

// The blocking pool of the runtime that runs `ex` (the process-wide runtime's pool when `ex`
// belongs to no Runtime).
BlockingPool& blocking_pool(const Executor& ex);

// Runs `job` on the blocking pool of the calling task's runtime and waits for it: its value, or
// kJobLost. Cancelling the wait does not stop the job.
template <class F>
Awaitable<kit::Result<std::invoke_result_t<F&>>> run_blocking(F job) {
  Executor ex = co_await boost::asio::this_coro::executor;
  auto job_handle = blocking_pool(ex).submit(std::move(job));
  co_return co_await job_handle.wait();
}

}  // namespace runtime
