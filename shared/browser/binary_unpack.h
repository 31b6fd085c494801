// Unpacking the downloaded browser archive (a zip file with one top-level folder) into a staging folder, with that
// top-level folder removed, so that the staging folder becomes the browser folder by one rename. Every entry's
// name is checked in a first pass that writes nothing: an entry that climbs out of the folder, an absolute name,
// or a link that points out of the folder refuses the whole archive. Called by binary::fetch on the blocking pool.
// Thread safety: blocking; shares nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/kit/result.h"

namespace browser::binary {

// Whether a stored entry name is a relative path that stays inside its top-level folder: no NUL, no drive prefix
// or root, and no `..` that leaves its first component (both separators count).
bool is_safe_name(std::string_view name);

// Whether a link stored at entry `name` with target `target` stays inside the archive's folder.
bool is_safe_link(std::string_view name, std::string_view target);

// Unpacks `archive` into `staging` (created with its parents). Files whose stored mode has an execute bit are
// made executable; links are written as ordinary files. Every file and folder written is flushed to disk. One
// error text on the first failure; what was written by then stays (the caller removes the work folder).
kit::Status unpack(const std::filesystem::path& archive, const std::filesystem::path& staging);

}  // namespace browser::binary
