// The keys of the record of files read (files::ReadRecords, in files.h) and its limits.
// Called by the read, write and edit tools. Thread safety: any thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace files {

// Conversations held; adding another first drops the one with the smallest number.
inline constexpr size_t kMaxReadConversations = 64;
// Paths held for one conversation; adding to a full set first empties it.
inline constexpr size_t kMaxReadPaths = 512;

// The key under which a read of `path` is recorded: its canonical form (links resolved), or `path`
// unchanged when that cannot be had (for example because the file does not exist).
std::filesystem::path read_key(const std::filesystem::path& path);

}  // namespace files
