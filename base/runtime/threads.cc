#include "base/runtime/threads.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <cstdlib>

namespace runtime {
namespace {

// Links an I/O context to the blocking pool of its Runtime.
class PoolLink : public boost::asio::execution_context::service {
 public:
  using key_type = PoolLink;
  static inline boost::asio::execution_context::id id;
  explicit PoolLink(boost::asio::execution_context& ctx) : service(ctx) {}
  BlockingPool* pool = nullptr;

 private:
  void shutdown() override {}
};

}  // namespace

Runtime::Runtime(unsigned workers)
    : ioc_(static_cast<int>(workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers)),
      guard_(ioc_.get_executor()) {
  boost::asio::use_service<PoolLink>(ioc_).pool = &pool_;
  unsigned n = workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers;
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  pool_.shutdown();
  stop_workers();
}

void Runtime::stop_workers() {
  guard_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

Runtime& runtime() {
  // Never destroyed. At exit its workers stop between two handlers, so that no task is still running while the
  // exit handlers of the libraries (OpenSSL's clean-up among them) free what a task could be using: exit handlers
  // run in the reverse order of their registration, and this one is registered after those of every library
  // initialised before the runtime's first use. Blocking jobs still running are left to end with the process.
  static Runtime* r = [] {
    auto* made = new Runtime();
    std::atexit([] { runtime().stop_workers(); });
    return made;
  }();
  return *r;
}

BlockingPool& blocking_pool(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (boost::asio::has_service<PoolLink>(ctx)) {
    if (BlockingPool* p = boost::asio::use_service<PoolLink>(ctx).pool) return *p;
  }
  return runtime().blocking();
}

}  // namespace runtime
