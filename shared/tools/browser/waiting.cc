#include "shared/tools/browser/actions.h"

namespace tools::browser {
namespace {

ToolOutcome not_yet() { return ToolOutcome::failed("this action is not part of this build yet"); }

}  // namespace

rt::Awaitable<ToolOutcome> file_upload(ActionCall&) { co_return not_yet(); }

rt::Awaitable<ToolOutcome> handle_dialog(ActionCall&) { co_return not_yet(); }

rt::Awaitable<ToolOutcome> wait_for(ActionCall&) { co_return not_yet(); }

rt::Awaitable<ToolOutcome> resize(ActionCall&) { co_return not_yet(); }

}  // namespace tools::browser
