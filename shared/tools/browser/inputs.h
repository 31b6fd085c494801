// Helpers of the browser tool's pointer, typing, form and waiting actions: the check of file paths handed to a
// page, the option list of a select, the wait for a text to appear or go, and numbers written the way the
// messages show them.
// Callers: drop.cc, typing.cc, forms.cc, waiting.cc. Thread safety: no state; the awaitables wait
// only on the page's session, one command at a time.
//
//   if (auto refused = check_upload_paths(paths)) co_return *refused;
//   std::string options = option_values_json({"a", "b"});   // [{"valueOrLabel":"a"},{"valueOrLabel":"b"}]
//   kit::Status seen = co_await wait_text(session, "Sign in", true);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/browser/cdp.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"
#include "shared/tools/outcome.h"

namespace tools::browser {

// Checks the paths in order and answers the first one refused, or nothing (an empty list passes):
// 1. a path that does not begin with "/": `bad_arguments` "{} is not an absolute path, and a browser is given
//    absolute ones";
// 2. a path whose file information cannot be read, links followed: "{} cannot be read: {}" with the system's
//    text, `bad_arguments` when the path names nothing (no such file, or a part of it is not a folder), else
//    `failed` (the file is there, this computer could not look at it);
// 3. anything but a regular file: `bad_arguments` "{} is a folder, not a file".
// The path is written as given, unquoted.
std::optional<ToolOutcome> check_upload_paths(const std::vector<std::string>& paths);

// The compact JSON list of one {"valueOrLabel": v} per value, in order; characters beyond ASCII as they are.
std::string option_values_json(const std::vector<std::string>& values);

// `seconds` in plain decimal notation, the shortest text that reads back as the same double, no exponent and no
// decimal point for a whole number: 2, 2.5, -1, 0.05.
std::string number_text(double seconds);

// Looks for `text` on the page every timings().browser_tool.text_poll until it is visible (`appear`) or no
// longer visible (not `appear`), for at most timings().browser_tool.wait_ceiling from the start. Errors: the
// page's error text at once; at the deadline "{quoted text} did not appear within {n}s" or "{quoted text} was
// still on the page after {n}s".
runtime::Awaitable<kit::Status> wait_text(::browser::cdp::Session session, std::string text, bool appear);

}  // namespace tools::browser
