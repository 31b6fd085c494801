// The tools' context: everything the tools share for one installation, built once by start-up and owned by
// the application, handed to the link and from there to every tool call; tests build their own. It holds the
// workspace (with the data folder), the record of files read, the terminal table, the call registry and the
// tool table (name → tool). Thread safety: the members lock themselves; the table is fixed at construction.
//
//   auto context = tools::make_context(data_folder);
//   tools::ToolOutcome out = co_await tools::run_tool(context, {.tool = "current_time"});
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/tools/args.h"
#include "shared/tools/dispatch.h"
#include "shared/tools/files/files.h"
#include "shared/tools/outcome.h"
#include "shared/tools/registry.h"
#include "shared/tools/terminal/terminal.h"
#include "shared/workspace/workspace.h"

namespace browser::live {
class Browser;
}

namespace tools {

// One tool: runs a call's arguments in the context, which outlives the run.
using Tool = std::function<boost::asio::awaitable<ToolOutcome>(std::shared_ptr<Context>, Args)>;
// The tools by name, compared byte for byte.
using ToolTable = std::map<std::string, Tool, std::less<>>;

// The tools this desktop runs: the file tools as jobs on the blocking pool, the terminal, skill, browser and
// machine-facts tools in the calling task, `current_time` at once.
ToolTable standard_tools();

struct Context {
  Context(std::shared_ptr<workspace::Workspace> workspace, ToolTable table);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::shared_ptr<workspace::Workspace> workspace;  // never null; its data folder holds the skills
  files::ReadRecords reads;
  const std::shared_ptr<terminal::Table> terminals;
  CallRegistry calls;
  const ToolTable tools;
  // The browser attachment the `browser` tool drives; start-up fills it before the link starts. None: the tool
  // answers that the browser cannot be used.
  std::shared_ptr<::browser::live::Browser> browser;
};

// A context with the standard tools around `workspace`.
std::shared_ptr<Context> make_context(std::shared_ptr<workspace::Workspace> workspace);
// The same with a workspace of its own recording in `data_folder` (nothing: no data folder).
std::shared_ptr<Context> make_context(std::optional<std::filesystem::path> data_folder);

// What the registry runs for a call of `context`: run_tool in it.
CallRegistry::Runner runner(std::shared_ptr<Context> context);

}  // namespace tools
