// The `machine_info` tool: this computer's operating system, processor architecture, host name and the
// script runtimes it can start, with their versions. Awaited by the tool dispatcher in the calling task
// (it waits for the runtime probes' child processes). Thread safety: any thread; shares nothing.
//
//   tools::ToolOutcome out = co_await tools::info::machine_info(json::Value());
//   // {"architecture":"x86_64","name":"desk","operating_system":"linux","runtimes":{...}}
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"

namespace tools::info {

// Ignores `args`; always a success. `runtimes` is skill::runtime_report() with the info probe limit.
boost::asio::awaitable<tools::ToolOutcome> machine_info(tools::Args args);

// The host name, trimmed; empty when it cannot be read.
std::string host_name();

// The architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view architecture();

}  // namespace tools::info
