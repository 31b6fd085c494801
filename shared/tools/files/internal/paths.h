// Paths of the file tools: turning a path or folder argument into a path, measured from the chosen
// workspace folder; showing a path in answers; and the one notion of path equality that the read record
// and the shown paths share. Called by the read, write, edit, find and search tools with the chosen
// folder they looked up once for the call. Thread safety: any thread; keeps no state.
//
// Relative arguments start at the workspace folder; absolute ones and `..` are taken as they are (the
// tools are not confined to the folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/kit/result.h"

namespace files {

// The path or folder argument, trimmed, as a path: absolute as given, relative joined to the workspace
// folder. Nothing is normalised and nothing need exist. Fails with "give the path of the file" when blank,
// and with the no-folder text while no folder is chosen (absolute paths included).
kit::Result<std::filesystem::path> resolve_path(const std::optional<std::filesystem::path>& workspace,
                                                std::string_view argument);

// The folder argument as the path of an existing directory; blank means the workspace folder itself.
// Fails with the no-folder text, a failure of `resolve_path`, or "{} is not a folder on this computer".
kit::Result<std::filesystem::path> resolve_folder(const std::optional<std::filesystem::path>& workspace,
                                                  std::string_view argument);

// The text shown for `path`: relative to the workspace folder when it begins with all of the folder's
// components ("" for the folder itself), otherwise the whole path.
std::string display_path(const std::optional<std::filesystem::path>& workspace, const std::filesystem::path& path);

// The path's text, with U+FFFD for what is not valid UTF-8.
std::string path_text(const std::filesystem::path& path);

// The form under which two paths compare equal: components compared one by one, case included, repeated
// separators and `.` components ignored, `..` a component like any other.
std::string comparable_path(const std::filesystem::path& path);

}  // namespace files
