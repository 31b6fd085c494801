// Folders of terminal commands: the rule that picks the folder a command starts in, and the folder files through
// which a finished command tells where it ended (so a `cd` carries over to the terminal's next command).
// Folder files live in one private folder per run (mode 0700, made with mkdtemp under the temporary folder, removed
// at exit); each is created exclusively before its command starts and removed once read. Used by the terminal
// table and tool. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/kit/result.h"

namespace terminal {

// A path as UTF-8 text, anything undecodable replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The folder a command starts in. A non-blank `argument` (trimmed) is taken as is when absolute, otherwise joined
// onto `workspace`; it must name a folder (links followed), and the result is its canonical path (the joined path
// when that fails), else the error "{joined} is not a folder on this computer". A blank argument gives `own` when it
// is still a folder, otherwise `workspace`.
kit::Result<std::filesystem::path> resolve_directory(const std::filesystem::path& own,
                                                     const std::filesystem::path& workspace,
                                                     std::string_view argument);

// The per-terminal name chosen when a terminal is made: the private folder joined with
// "qel-shell-{pid}-{nanoseconds since 1970 in hex}.env"; empty when the private folder cannot be made. Its folder
// file is this path with the extension `cwd`.
std::filesystem::path new_shell_file();

// The folder file that belongs to `shell_file`; empty for an empty `shell_file`.
std::filesystem::path folder_file_of(const std::filesystem::path& shell_file);

// Creates `file` empty, exclusively and private (0600, no link followed), replacing a leftover of an earlier
// command first.
kit::Status create_folder_file(const std::filesystem::path& file);

// Reads a folder file and removes it. Gives the trimmed text when it is UTF-8 and names an existing folder (links
// followed), as written; nothing in every other case.
std::optional<std::filesystem::path> take_folder_file(const std::filesystem::path& file);

// Removes a folder file that will not be read; a missing file is fine.
void remove_folder_file(const std::filesystem::path& file);

// The private folder of this run, made on first use; the error text when it cannot be made.
kit::Result<std::filesystem::path> private_folder();

}  // namespace terminal
