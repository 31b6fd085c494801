// The quoted form of a text, as the terminal tool writes commands into its notes: inside double quotes, with
// backslash, double quote, tab, carriage return, line feed and NUL escaped, and characters that are not printable or
// that extend the preceding grapheme (combining marks) written as \u{hex}, both after the Unicode Character
// Database (kit/unicode.h). Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// `text` is UTF-8; each ill-formed part of it (a maximal subpart, as the kit decodes) reads as U+FFFD.
std::string quoted_form(std::string_view text);

}  // namespace terminal
