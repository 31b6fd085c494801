// Runs a snippet in a page's main frame against the automation object: the snippet is the body of an async
// function whose argument `s` is the object in window.__qelInjected. The object is tested for on every call and
// installed when the document lacks it (a fresh document costs three commands, a known one two).
// Thread safety: no state and no lock; any runtime worker.
//
//   auto v = co_await page::evaluate(session, "return s.ariaSnapshot(document.body, {mode: 'ai'});");
#pragma once

#include <string>

#include "shared/browser/cdp.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"

namespace browser::page {

// The snippet's value as JSON (null when it returns nothing), or an error text: the send's error unchanged, "the
// page would not take the automation script: {line}", or the first line of the snippet's exception.
runtime::Awaitable<kit::Result<json::Value>> evaluate(cdp::Session session, std::string snippet);

}  // namespace browser::page
