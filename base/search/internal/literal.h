// The literal text that every match of a regular expression must contain, found by reading the pattern's top
// level, so that the line matcher can look for it with memchr and run the expression only on lines that hold
// it. Used by RegexMatcher. Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace search::internal {

struct Needle {
  std::string bytes;
  bool fold_ascii = false;  // ASCII letters match either case; the bytes then hold no other letters than ASCII
};

// The longest literal run that every match of `source` (RE2 syntax, possibly starting with "(?i)") contains,
// or nothing when none can be told safely (alternatives at the top level, inline flags, \Q, and the like).
// Under "(?i)", only ASCII text other than k and s (which fold to signs outside ASCII) is kept.
std::optional<Needle> required_literal(std::string_view source);

// Steps `i` past the character class that starts at `source[i]` == '[' (RE2 syntax: a leading '^' or ']', escapes,
// and POSIX classes such as [:alpha:]; a "[:" with no ":]" after it is a plain '['). False when the class is never
// closed; `i` is then at the end.
bool skip_class(std::string_view source, size_t& i);

// The index of the byte of `needle` that is likely to be rarest in text.
size_t rarest_byte(const Needle& needle);

}  // namespace search::internal
