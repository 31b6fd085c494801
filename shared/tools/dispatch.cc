#include "shared/tools/dispatch.h"

#include <array>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "shared/json/record.h"
#include "shared/runtime/blocking.h"
#include "shared/tools/clock/clock.h"
#include "shared/tools/files/files.h"
#include "shared/tools/info/info.h"
#include "shared/tools/internal/placeholders.h"
#include "shared/tools/skill/skill.h"
#include "shared/tools/terminal/terminal.h"

namespace tools {
namespace {

using Awaited = boost::asio::awaitable<ToolOutcome> (*)(Args);
using Blocking = ToolOutcome (*)(Args);

enum class Where { awaited, blocking, at_once };

struct Row {
  std::string_view name;
  Where where;
  Awaited awaited = nullptr;
  Blocking blocking = nullptr;
};

// Grouped by name length; within a length, in the order the names are compared.
const std::array<Row, 11> table = {{
    {"browser", Where::awaited, internal::browser_run},
    {"terminal", Where::awaited, terminal::call},
    {"read_file", Where::blocking, nullptr, files::read_file},
    {"edit_file", Where::blocking, nullptr, files::edit_file},
    {"skill_run", Where::awaited, skill::run},
    {"write_file", Where::blocking, nullptr, files::write_file},
    {"find_files", Where::blocking, nullptr, files::find_files},
    {"machine_info", Where::awaited, info::machine_info},
    {"current_time", Where::at_once, nullptr, clock::current_time},
    {"search_files", Where::blocking, nullptr, files::search_files},
    {"skill_install", Where::awaited, skill::install},
}};

const Row* find(std::string_view name) {
  switch (name.size()) {
    case 7: case 8: case 9: case 10: case 12: case 13: break;
    default: return nullptr;
  }
  for (const Row& row : table)
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

// One file tool's body with its arguments, as one job for the blocking pool. (A named type rather than a
// lambda: g++ 12 mishandles lambda captures made inside coroutines.)
struct FileJob {
  Blocking body;
  Args args;
  ToolOutcome operator()() { return body(std::move(args)); }
};

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

kit::Status read_into(const json::Value& value, Request& out) {
  json::Record r(value, "Request");
  r.required("tool", out.tool).optional("args", out.args).optional("call", out.call).optional("resume", out.resume);
  return r.finish();
}

const json::Value& runs_table() {
  static const json::Value runs = {
      {"browser", 3},      {"current_time", 1}, {"edit_file", 2}, {"find_files", 1},
      {"machine_info", 1}, {"read_file", 1},    {"search_files", 1}, {"skill_install", 1},
      {"skill_run", 1},    {"terminal", 3},     {"write_file", 2},
  };
  return runs;
}

boost::asio::awaitable<ToolOutcome> run_blocking(std::function<ToolOutcome()> job) {
  auto result = co_await rt::run_blocking(std::move(job));
  if (!result) co_return ToolOutcome::failed(tool_stopped);
  co_return std::move(*result);
}

boost::asio::awaitable<ToolOutcome> run_tool(Request request) {
  const Row* row = find(request.tool);
  if (row == nullptr) {
    co_return ToolOutcome::failed("this version of the chat application does not know the ability \"" +
                                  request.tool + "\"");
  }
  Args args = std::move(request.args);
  request = Request{};
  switch (row->where) {
    case Where::blocking: {
      // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
      FileJob job{row->blocking, std::move(args)};
      co_return co_await run_blocking(std::move(job));
    }
    case Where::at_once:
      try {
        co_return row->blocking(std::move(args));
      } catch (...) {
        co_return ToolOutcome::failed(tool_stopped);
      }
    case Where::awaited:
      break;
  }
  std::exception_ptr fault;
  try {
    co_return co_await row->awaited(std::move(args));
  } catch (...) {
    fault = std::current_exception();
  }
  if (is_cancellation(fault)) std::rethrow_exception(fault);
  co_return ToolOutcome::failed(tool_stopped);
}

}  // namespace tools
