// Element targets of the browser tool: a target text (a snapshot reference such as e12, or a selector of the
// automation script) turned into a selector literal for page scripts, the reading of an element script's answer
// (null: nothing matched; {blocked}: not usable yet), and the point at the centre of a usable element, scrolled
// into view, for clicks and drops. Thread safety: each call belongs to one tool call's task.
//
//   kit::Result<Point> at = co_await target_point(call.lease, selector_of(element->target));
//   if (!at) co_return ToolOutcome::failed(at.error_text());
#pragma once

#include <string>
#include <string_view>

#include "shared/browser/input.h"
#include "shared/browser/live.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"

namespace tools::browser {

// A point in the page's viewport, in CSS pixels.
using Point = ::browser::input::Point;

// The trimmed target as a JSON string literal: "aria-ref=e12" for a snapshot reference (e and one or more ASCII
// digits), the trimmed text itself otherwise.
std::string selector_of(std::string_view target);

// An element script's answer read by convention; every failure is a `failed` text:
// 1. an error text comes back unchanged;
// 2. null gives "nothing on this page matches that. Take another snapshot: ...";
// 3. an object whose `blocked` is a text gives "it cannot be used yet: it is not {blocked}";
// 4. any other value is the script's result.
kit::Result<json::Value> check_answer(kit::Result<json::Value> answer);

// The centre of the one element `selector` (a literal from selector_of) finds, once it is visible, stable and
// enabled, after scrolling it into view; the failures of check_answer, the strict-mode error of a selector that
// finds several, or "the page did not say where that is".
runtime::Awaitable<kit::Result<Point>> target_point(const ::browser::live::PageLease& lease, std::string selector);

}  // namespace tools::browser
