// What the console and network actions make of a tab's recorded lines and requests: the listing objects, the rule
// that hides static requests, and a response body as the browser gives it. Used by console.cc and its tests.
// Thread safety: pure functions, except response_body, which asks the tab's browser and holds no lock.
//
//   json::Value body = co_await response_body(request.requestId, call.lease);
//   // "the text", {"base64": "iVBO…"} or {"unavailable": "No resource with given identifier found"}
#pragma once

#include <string>
#include <string_view>

#include "shared/browser/live.h"
#include "base/json/json.h"
#include "base/runtime/task.h"

namespace tools::browser {

// One listed console line: {level, type, text, at}.
json::Value console_line(const ::browser::live::ConsoleLine& line);

// Whether a request is a static one that network_requests hides unless asked: its resource type is neither XHR
// nor Fetch (any case), it did not fail, and it has a response status below 400.
bool hidden_static(const ::browser::live::RecordedRequest& request);

// One listed request: {index, method, url, type, status (null without a response), statusText, failed (null)}.
json::Value request_summary(const ::browser::live::RecordedRequest& request);

// The note for `n` hidden static requests: "{n} static request{s} not shown; pass static: true to see {it}."
std::string hidden_note(std::uint64_t n);

// The body of the response to request `request_id` on the leased tab: its text; {"base64": text} when the browser
// sends it encoded; {"unavailable": the browser's error text} when it cannot give it. Never fails.
runtime::Awaitable<json::Value> response_body(std::string request_id, const ::browser::live::PageLease& lease);

}  // namespace tools::browser
