#include "shared/tools/browser/actions.h"

namespace tools::browser {
namespace {

ToolOutcome not_yet() { return ToolOutcome::failed("this action is not part of this build yet"); }

}  // namespace

rt::Awaitable<ToolOutcome> exec_js(ActionCall&) { co_return not_yet(); }

rt::Awaitable<ToolOutcome> save_session(ActionCall&) { co_return not_yet(); }

rt::Awaitable<ToolOutcome> forget_session(ActionCall&) { co_return not_yet(); }

}  // namespace tools::browser
