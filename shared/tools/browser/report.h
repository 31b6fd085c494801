// How the browser tool's actions answer: the page's accessibility snapshot (whole page or one element), put into
// an answer cut at 98,304 bytes on a character boundary, the text for a snapshot that found nothing, the answer
// completed with the page's snapshot, the page report (address, title, snapshot) of the navigations, and the
// quoted form of a text in messages. Thread safety: each call belongs to one tool call's task; the pure
// functions share nothing.
//
//   co_return co_await with_snapshot(json::Value{{"clicked", true}}, call.lease);
//   co_return co_await page_report(call.lease);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/browser/live.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"
#include "shared/tools/outcome.h"

namespace tools::browser {

// The most bytes of snapshot text an answer carries.
inline constexpr std::size_t kSnapshotLimit = 98'304;

// The snapshot of the element `target` names (trimmed; a snapshot reference or a selector) or, when it is blank,
// of the page's body, in the automation script's "ai" mode with `depth` when given and element boxes when
// `boxes` is true: the snapshot text, null when nothing matched, or the evaluation's error text.
runtime::Awaitable<kit::Result<json::Value>> aria_snapshot(const ::browser::live::PageLease& lease, std::string target,
                                                      std::optional<std::uint32_t> depth, std::optional<bool> boxes);

// The options object of aria_snapshot: {"mode":"ai"} plus "depth" when given and "boxes":true when asked for.
json::Value snapshot_options(std::optional<std::uint32_t> depth, std::optional<bool> boxes);

// When `result` is an object: sets `snapshot` to the snapshot's text ("" when it is not a text), cut to the
// longest beginning of at most kSnapshotLimit bytes that ends on a character boundary, and `snapshot_complete`
// false when it was cut. Any other result comes back unchanged.
json::Value attach_snapshot(json::Value result, const json::Value& snapshot);

// "nothing on this page matches {trimmed target}", or "this page could not be read" for a blank target.
std::string unreadable_message(std::string_view target);

// `result` with the whole page's snapshot attached, as a success; a snapshot that fails is left out.
runtime::Awaitable<ToolOutcome> with_snapshot(json::Value result, const ::browser::live::PageLease& lease);

// The page's `url` and `title` with its snapshot, as a success; `failed` with the page's error text when the
// address and title cannot be read.
runtime::Awaitable<ToolOutcome> page_report(const ::browser::live::PageLease& lease);

// A text as messages quote it: between double quotes, with \" \\ \t \r \n \0 escaped and other unprintable
// characters written \u{hex}.
std::string quoted_form(std::string_view text);

}  // namespace tools::browser
