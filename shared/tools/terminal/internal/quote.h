// The quoted form of a text, as the terminal tool writes commands into its notes: inside double quotes, with
// backslash, double quote, tab, carriage return, line feed and NUL escaped, and characters that are not printable or
// that extend the preceding character (combining marks) written as \u{hex}. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// `text` is UTF-8; each ill-formed part of it (a maximal subpart, as the kit decodes) is written as \u{fffd}.
std::string quoted_form(std::string_view text);

}  // namespace terminal
