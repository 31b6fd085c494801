// Page operations on an open tab: loading an address and waiting until it has loaded, reading the tab's address
// and title, and the text for a step back with no earlier entry. Callers: the browser tool's navigate, tabs and
// sign-in actions. Thread safety: each call stands alone and takes no lock; any task may call them.
//
//   kit::Status loaded = co_await page::navigate(handle, "https://example.org/");
//   kit::Result<page::Info> info = co_await page::target_info(handle);
#pragma once

#include <string>

#include "shared/browser/live.h"
#include "shared/kit/result.h"

namespace page {

struct Info {
  std::string url;
  std::string title;
};

// Loads `address` in the tab and waits, at most timings().cdp.load_event after the browser answered, for the
// tab's load event. A navigation within the same document (the answer names no loader) is done at once. Errors:
// the command's texts, "{address} could not be loaded: {errorText}", and the event wait's texts.
rt::Awaitable<kit::Status> navigate(const live::PageHandle& handle, std::string address);

// The tab's address and title as the browser reports them (empty when it gives none), or the command's error.
rt::Awaitable<kit::Result<Info>> target_info(const live::PageHandle& handle);

// "the browser's history has no earlier entry"
std::string no_earlier_entry();

}  // namespace page
