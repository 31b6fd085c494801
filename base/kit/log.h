// The program's log: one line on standard error per event, "module: text", for example
// "remote: registered with the relay". The shell keeps no log file of its own.
// Called from any thread or task; lines never interleave.
#pragma once

#include <string_view>

namespace kit {

// Writes "{module}: {text}\n" to standard error in one write. Failures to write are ignored.
void log(std::string_view module, std::string_view text);

}  // namespace kit
