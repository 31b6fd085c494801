// Stand-in for the browser tool until its module is part of this build. It keeps the exact contract
// of the tool it stands for and answers `failed` saying the ability is not here yet.
// Called by the dispatcher only. Thread safety: stateless.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "shared/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"

namespace tools::internal {

boost::asio::awaitable<ToolOutcome> browser_run(Args args);

}  // namespace tools::internal
