#include "shared/tools/browser/actions.h"

namespace tools::browser {
namespace {

ToolOutcome not_yet() { return ToolOutcome::failed("this action is not part of this build yet"); }

}  // namespace

rt::Awaitable<ToolOutcome> click(ActionCall&) { co_return not_yet(); }

rt::Awaitable<ToolOutcome> hover(ActionCall&) { co_return not_yet(); }

rt::Awaitable<ToolOutcome> drag(ActionCall&) { co_return not_yet(); }

}  // namespace tools::browser
