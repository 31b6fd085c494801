// The program's log: one line on standard error per event, "module: text", for example
// "remote: registered with the relay". The shell keeps no log file of its own.
// Called from any thread or task; lines never interleave.
#pragma once

#include <string_view>

namespace kit {

// Writes "{module}: {text}\n" to standard error in one write. Control characters in `module` and `text` are
// written as escapes (a line feed as \n, an escape character as \x1b, U+0085 as \u0085), each byte that is not
// part of valid UTF-8 as \xHH, and a backslash as \\, so that text from outside can neither end the line, nor
// forge another one or an escape, nor steer the terminal. Failures to write are ignored.
void log(std::string_view module, std::string_view text);

}  // namespace kit
