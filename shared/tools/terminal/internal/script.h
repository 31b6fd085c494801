// The shell line that runs one terminal command. The command, its folder and its folder file reach /bin/sh as
// positional parameters, never inside the script text, so no folder name or command can change what the wrapper
// itself does. Used by the command launch. Pure; thread-safe.
//
// The wrapper enters the folder, runs the command in the same shell (so its `cd` moves the shell), keeps the
// command's own exit status, writes the folder it ended in to the folder file (when one is given) and exits with
// that status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace terminal {

inline constexpr const char* kShell = "/bin/sh";

// The full argument list of the shell, starting with its own path: kShell, "-c", the wrapper, "sh", then the folder,
// the command with white space removed from its end only, and the folder file (empty for none).
std::vector<std::string> shell_arguments(std::string_view folder, std::string_view command,
                                         std::string_view folder_file);

}  // namespace terminal
