// Replacing a file's whole content so that it is never left cut short: the bytes go to a sibling
// temporary file, which is flushed to disk and renamed over the file, keeping the file's permission bits.
// Called by the write and edit tools. Thread safety: any thread; concurrent calls use distinct temporary
// files, and the last rename wins.
#pragma once

#include <filesystem>
#include <string_view>

#include "shared/kit/result.h"

namespace files {

// Makes `bytes` the content of `path`, creating the file when it is missing. A link is followed: the file
// it names is replaced and the link stays. The file keeps its permission bits (and its owner where this
// process may set it). A file that is not a regular one (a device, a pipe) is written in place. On
// failure the file is as it was, no temporary file is left behind, and the error is the system's text
// ("{description} (os error {code})").
kit::Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace files
