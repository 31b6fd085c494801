// The `PATH` given to the terminal's commands. A stand-in until the machine-environment module provides the
// program-wide one: the directories of this program's own `PATH`, each kept once, joined with ":". Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace terminal {

// The `PATH` text for a child, or nothing when there are no directories (the child then inherits ours).
std::optional<std::string> search_path();

}  // namespace terminal
