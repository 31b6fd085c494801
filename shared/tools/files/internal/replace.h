// Replacing a file's whole content so that it is never left cut short: the bytes go to a sibling
// temporary file, which is flushed to disk, given what the file had (owner, group, mode, extended
// attributes) and renamed over the file. Where that would change the file in other ways, it is written in
// place instead. Called by the write and edit tools. Thread safety: any thread; concurrent calls use
// distinct temporary files, and the last rename wins.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/kit/result.h"

namespace files {

// Makes `bytes` the content of `path`, creating the file when it is missing. A link is followed: the file
// it names is replaced and the link stays. The file is written in place, where a failure can leave it cut
// short, when:
// 1. it is not a regular file (a device; a pipe, which must have a reader, since the call never waits for one);
// 2. it has other hard links, which a rename would leave on the old content;
// 3. it is writable, but the folder or the file system does not allow the sibling to be made, renamed over
//    it, or given the file's owner, group or extended attributes (another user's file, a folder that takes
//    no new names, a file mounted on its own). A full disk or quota is answered, not written in place.
// Otherwise, on failure the file is as it was and no temporary file is left behind. The error is the
// system's text ("{description} (os error {code})").
kit::Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace files
