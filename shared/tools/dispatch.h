// The tool dispatcher: the one place where a tool's name becomes the code that runs it, through the tool
// table of the context it is handed (context.h). Called by the link's tool-call session.
// Thread safety: keeps no state; any number of calls run at once, each in its own task.
//
//   tools::ToolOutcome out = co_await tools::run_tool(context, {.tool = "current_time", .args = json::Value()});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/kit/result.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"

namespace tools {

struct Context;

// One tool call as the gateway sends it: read as an object with these members or an array of at most
// four elements in this order; `tool` is required.
struct Request {
  std::string tool = {};
  Args args = {};          // handed to the tool unchanged; null when absent
  std::string call = {};   // the call identifier; empty: the call is not registered
  bool resume = false;     // the gateway asks about a call that may have begun before a restart
};
kit::Status read_into(const json::Value& value, Request& out);

// The message of the outcome given when a tool ended by a fault instead of answering.
inline constexpr std::string_view tool_stopped = "the tool stopped before it finished";

// The names this desktop runs with their numbers, as the link's `authenticate` message announces them.
const json::Value& runs_table();

// Runs the tool of `context`'s table that `request.tool` names (exactly, byte for byte) with `request.args`;
// the run keeps the context. A name that is not
// known gives `failed` "this version of the chat application does not know the ability \"{name}\"". A tool
// that throws gives `failed` tool_stopped. Completes exactly once; cancelling the calling task abandons an
// awaited tool at its current wait, while a job already on the blocking pool runs to its end.
boost::asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<Context> context, Request request);

// Runs `job` on the blocking pool of the calling task's runtime and gives what it returned, or `failed`
// tool_stopped when it threw or was dropped unrun.
boost::asio::awaitable<ToolOutcome> run_blocking(std::function<ToolOutcome()> job);

}  // namespace tools
