// The tab listing the `tabs` action answers with: the conversation's tabs in order, each with its number, whether
// it is the current one, and its title and address as the browser reports them now. Used by tabs.cc and its tests.
// Thread safety: any task; the registry is copied under its lock and the browser asked afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/browser/live_browser.h"
#include "base/runtime/task.h"
#include "shared/tools/outcome.h"

namespace tools::browser {

// Reconnects to the browser already known (a lost one empties the registry first), then lists the conversation's
// tabs: {"tabs": [{index, current, title, url}…]} with `note` when one is given. A tab the browser cannot describe
// is listed with an empty title and address. Always a success.
runtime::Awaitable<ToolOutcome> list_tabs(::browser::live::Browser& browser, std::optional<std::string> note,
                                     std::uint64_t conversation);

}  // namespace tools::browser
