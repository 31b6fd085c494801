#include "shared/tools/internal/placeholders.h"

#include <string>

namespace tools::internal {
namespace {

ToolOutcome not_here(std::string_view name) {
  return ToolOutcome::failed("the " + std::string(name) +
                             " tool is not part of this build of the chat application yet, so nothing was run. "
                             "Tell the person that this ability is not available on this computer.");
}

}  // namespace

boost::asio::awaitable<ToolOutcome> browser_run(Args) { co_return not_here("browser"); }

}  // namespace tools::internal
