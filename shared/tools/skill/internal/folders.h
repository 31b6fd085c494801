// Where skills live and how a package's relative paths are joined onto a folder: the version folder of a skill
// handle and version under the data folder, and the join that never leaves its base folder. Used by the install
// and run tools. Thread safety: pure functions (the data folder is handed in).
//
//   auto folder = skill::skill_folder(data, "pdf-tools", 3);   // <data>/.qel/skill/pdf-tools/3
//   auto file = skill::package_path(*folder, "bin\\run.py");  // <data>/.qel/skill/pdf-tools/3/bin/run.py
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/kit/result.h"

namespace skill {

// The folder of one skill version: the data folder, `.qel`, `skill`, the handle, the version in decimal. Checks,
// in this order: the handle is 1 to 64 bytes of `a`-`z`, `0`-`9` and `-` ("{} is not a skill handle"); the version
// is at least 1 ("{} is not a version"); the data folder is known ("this installation has no state directory").
// Only builds the path.
kit::Result<std::filesystem::path> skill_folder(const std::optional<std::filesystem::path>& data_folder,
                                                std::string_view handle, std::int64_t version);

// `relative` joined onto `base`, name by name. `\` and `/` both separate names; runs of separators count as one,
// a trailing one is ignored and a `.` name after the first is dropped. Refused with "{} is not a path inside the
// package" (the text unchanged): a drive prefix (`C:`), a leading separator, a leading `.` name, or a `..` name
// anywhere. An empty text gives "a file with no name". Only builds the path: links on disk are not looked at.
kit::Result<std::filesystem::path> package_path(const std::filesystem::path& base, std::string_view relative);

}  // namespace skill
