// The script and sign-in actions' helper: the expression exec_js sends, which runs the assistant's snippet as the
// body of an async function and turns an exception it throws into a value {__error: stack or text}.
// Used by scripts.cc and its tests. Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace tools::browser {

// The snippet, unchanged, inside the async wrapper; a line feed follows it, so a closing line comment is harmless.
std::string exec_js_expression(std::string_view script);

}  // namespace tools::browser
