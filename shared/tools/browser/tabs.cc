#include "shared/tools/browser/actions.h"

namespace tools::browser {

rt::Awaitable<ToolOutcome> tabs(live::Browser&, json::Value) {
  co_return ToolOutcome::failed("this action is not part of this build yet");
}

}  // namespace tools::browser
