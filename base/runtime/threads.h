// The program's async runtime: one I/O context run by one worker thread per processor, and a
// separate blocking pool. The program uses the process-wide one, runtime::runtime(); tests make their
// own. Thread safety: executor() and blocking() from any thread; shutdown() from outside the
// runtime's own threads.
//
//   runtime::Runtime runtime(4);                        // a test's own runtime with 4 workers
//   runtime::spawn_detached(runtime.executor(), relay_task(state));
//   int n = runtime::block_on(runtime.executor(), count_phones(state));
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "base/runtime/blocking.h"
#include "base/runtime/task.h"

namespace runtime {

class Runtime {
 public:
  // `workers` threads run the I/O context; 0 means one per processor.
  explicit Runtime(unsigned workers = 0);
  // shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The I/O context's executor; spawn() gives each task a strand of its own on it.
  Executor executor() { return ioc_.get_executor(); }
  BlockingPool& blocking() { return pool_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Drops the blocking pool's queued jobs and waits for its running ones, then stops the workers
  // and joins them. Idempotent. Tasks still suspended are abandoned: a task parked on a waiting
  // primitive (notify, mutex, queue ...) stays in it, and that primitive must not wake it after
  // the Runtime is gone, so let such primitives go before the Runtime (as a test fixture does by
  // owning the Runtime and declaring the primitives in the test body).
  void shutdown();
  // Stops the workers between two handlers and joins them (all but the calling thread), leaving the blocking pool
  // as it is. Idempotent.
  void stop_workers();

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, started on first use with one worker per processor. It is never shut
// down; its workers stop at exit (stop_workers) and its blocking jobs end with the process.
Runtime& runtime();

}  // namespace runtime
