// The `terminal` tool: named terminals kept per conversation, each running one command at a time through /bin/sh
// in a job of its own (the command's process group, ended when the terminal is stopped or the program exits).
// One call lists the conversation's terminals, stops one, types input into its command, starts a command or
// waits for the running one, and reports what it printed since the previous call.
// Called by the tool dispatcher, on the call's own task. Thread safety: calls may run concurrently from any
// thread of the runtime; they meet at the lock of the tools context's table.
//
//   auto table = terminal::new_table();
//   tools::ToolOutcome out = co_await terminal::call(*table, space, json::Value{{"command", "ls"}, {"conversation", 7}});
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"
#include "shared/workspace/workspace.h"

namespace terminal {

// The terminals of one tools context (internal/table.h).
class Table;
// An empty table.
std::shared_ptr<Table> new_table();

// Runs one `terminal` call with its arguments; every failure is reported inside the outcome. Takes as long as
// the wait it asks for (at most 600 seconds) plus the time spent waiting for the table lock.
// `terminals` and `space` must outlive the call.
boost::asio::awaitable<tools::ToolOutcome> call(Table& terminals, const workspace::Workspace& space, tools::Args args);

// The `denied` outcome given when no workspace folder has been chosen.
tools::ToolOutcome no_folder();

}  // namespace terminal
