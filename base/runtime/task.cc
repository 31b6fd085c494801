#include "base/runtime/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

namespace runtime::internal {

Executor new_strand(const Executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  Executor base = ex;
  if (auto* s = ex.target<boost::asio::strand<IoExecutor>>())
    base = s->get_inner_executor();
  else if (auto* s2 = ex.target<boost::asio::strand<Executor>>())
    base = s2->get_inner_executor();
  if (auto* io = base.target<IoExecutor>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(base);
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "";
  }
}
}  // namespace

std::string fault_text(std::exception_ptr e) {
  if (is_cancellation(e)) return "the task was cancelled";
  std::string what = what_of(e);
  return what.empty() ? "the task failed" : "the task failed: " + what;
}

void report_fault(std::exception_ptr e) {
  if (is_cancellation(e)) return;
  std::string line = "rt: a detached " + fault_text(e).substr(4) + "\n";
  (void)!::write(2, line.data(), line.size());
}

}  // namespace runtime::internal
