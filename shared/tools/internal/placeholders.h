// Stand-ins for the tools whose modules are not part of this build yet. Each keeps the exact contract
// of the tool it stands for and answers `failed` saying the ability is not here yet.
// Called by the dispatcher only. Thread safety: stateless.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "shared/json/json.h"
#include "shared/tools/outcome.h"

namespace tools::internal {

boost::asio::awaitable<ToolOutcome> terminal_call(json::Value args);
boost::asio::awaitable<ToolOutcome> skill_install(json::Value args);
boost::asio::awaitable<ToolOutcome> skill_run(json::Value args);
boost::asio::awaitable<ToolOutcome> browser_run(json::Value args);

}  // namespace tools::internal
