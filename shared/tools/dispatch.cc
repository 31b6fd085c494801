#include "shared/tools/dispatch.h"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/json/record.h"
#include "base/runtime/blocking.h"
#include "shared/tools/browser/entry.h"
#include "shared/tools/clock/clock.h"
#include "shared/tools/context.h"
#include "shared/tools/files/files.h"
#include "shared/tools/info/info.h"
#include "shared/tools/skill/skill.h"
#include "shared/tools/terminal/terminal.h"

namespace tools {
namespace {

using FileBody = ToolOutcome (*)(const files::Place&, Args);

// One file tool's body with its arguments, as one job for the blocking pool. (A named type rather than a
// lambda: g++ 12 mishandles lambda captures made inside coroutines.) The job keeps the context: it runs to
// its end even when the calling task is cancelled meanwhile.
struct FileJob {
  std::shared_ptr<Context> context;
  FileBody body;
  Args args;
  ToolOutcome operator()() { return body(files::Place{*context->workspace, context->reads}, std::move(args)); }
};

// A file tool as a table entry: one job on the blocking pool.
Tool on_pool(FileBody body) {
  return [body](std::shared_ptr<Context> context, Args args) -> boost::asio::awaitable<ToolOutcome> {
    // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
    FileJob job{std::move(context), body, std::move(args)};
    co_return co_await run_blocking(std::move(job));
  };
}

// A tool that needs nothing of the context.
Tool plain(boost::asio::awaitable<ToolOutcome> (*body)(Args)) {
  return [body](std::shared_ptr<Context>, Args args) { return body(std::move(args)); };
}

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

ToolTable standard_tools() {
  ToolTable table;
  table["browser"] = [](std::shared_ptr<Context> context, Args args) {
    return browser::run(context->browser, std::move(args));
  };
  table["terminal"] = [](std::shared_ptr<Context> context, Args args) -> boost::asio::awaitable<ToolOutcome> {
    co_return co_await terminal::call(*context->terminals, *context->workspace, std::move(args));
  };
  table["read_file"] = on_pool(files::read_file);
  table["edit_file"] = on_pool(files::edit_file);
  table["skill_run"] = [](std::shared_ptr<Context> context, Args args) -> boost::asio::awaitable<ToolOutcome> {
    co_return co_await skill::run(*context->workspace, std::move(args));
  };
  table["write_file"] = on_pool(files::write_file);
  table["find_files"] = on_pool(files::find_files);
  table["machine_info"] = plain(info::machine_info);
  table["current_time"] = [](std::shared_ptr<Context>, Args args) -> boost::asio::awaitable<ToolOutcome> {
    co_return clock::current_time(std::move(args));
  };
  table["search_files"] = on_pool(files::search_files);
  table["skill_install"] = [](std::shared_ptr<Context> context, Args args) -> boost::asio::awaitable<ToolOutcome> {
    co_return co_await skill::install(*context->workspace, std::move(args));
  };
  return table;
}

Context::Context(std::shared_ptr<workspace::Workspace> space, ToolTable table)
    : workspace(std::move(space)), terminals(terminal::new_table()), tools(std::move(table)) {}

std::shared_ptr<Context> make_context(std::shared_ptr<workspace::Workspace> space) {
  return std::make_shared<Context>(std::move(space), standard_tools());
}

std::shared_ptr<Context> make_context(std::optional<std::filesystem::path> data_folder) {
  return make_context(std::make_shared<workspace::Workspace>(std::move(data_folder)));
}

CallRegistry::Runner runner(std::shared_ptr<Context> context) {
  return [context = std::move(context)](Request request) { return run_tool(context, std::move(request)); };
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
  auto result = co_await runtime::run_blocking(std::move(job));
  if (!result) co_return ToolOutcome::failed(tool_stopped);
  co_return std::move(*result);
}

boost::asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<Context> context, Request request) {
  auto it = context->tools.find(request.tool);
  if (it == context->tools.end()) {
    co_return ToolOutcome::failed("this version of the chat application does not know the ability \"" +
                                  request.tool + "\"");
  }
  const Tool& tool = it->second;
  Args args = std::move(request.args);
  request = Request{};
  std::exception_ptr fault;
  try {
    co_return co_await tool(context, std::move(args));
  } catch (...) {
    fault = std::current_exception();
  }
  if (is_cancellation(fault)) std::rethrow_exception(fault);
  co_return ToolOutcome::failed(tool_stopped);
}

}  // namespace tools
