// One page action of the browser tool and its dispatch: what an action gets (the call's arguments, the leased
// tab, the action's name, the conversation and the browser attachment) and act(), which runs the one action
// named. The tool's entry (entry.h) has already started the browser, leased the tab and checked that the tab can
// take the action. Thread safety: an ActionCall belongs to the one tool call that made it.
//
//   ActionCall call{std::move(args), lease, "snapshot", conversation, browser};
//   ToolOutcome out = co_await act(call);
#pragma once

#include <cstdint>
#include <string>

#include "shared/browser/live_browser.h"
#include "shared/browser/live.h"
#include "base/json/json.h"
#include "base/runtime/task.h"
#include "shared/tools/outcome.h"

namespace tools::browser {

struct ActionCall {
  json::Value args;            // the call's whole argument object (owned)
  ::browser::live::PageLease& lease;      // the leased current tab; given back by the entry
  std::string action;          // the action's name, trimmed
  std::uint64_t conversation;  // the conversation key
  ::browser::live::Browser& browser;      // connection, registry, state folder
};

// Runs the page action `call.action` names; any other name answers `failed` "{name} is not a browser action".
// The action may be abandoned at any wait (a dialog opened meanwhile, the call cancelled).
runtime::Awaitable<ToolOutcome> act(ActionCall& call);

}  // namespace tools::browser
