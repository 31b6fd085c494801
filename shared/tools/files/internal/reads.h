// The record of files read per conversation: what lets `write_file` replace an existing file only after
// the assistant has seen it in the same conversation. Kept in memory for the run, never saved.
// Called by the read, write and edit tools. Thread safety: any thread; one process-wide mutex, held only
// for one look-up or one change (canonical forms are computed before it is taken).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace files {

// Conversations held; adding another first drops the one with the smallest number.
inline constexpr size_t kMaxReadConversations = 64;
// Paths held for one conversation; adding to a full set first empties it.
inline constexpr size_t kMaxReadPaths = 512;

// The key under which a read of `path` is recorded: its canonical form (links resolved), or `path`
// unchanged when that cannot be had (for example because the file does not exist).
std::filesystem::path read_key(const std::filesystem::path& path);

// Records `key` as read in `conversation`; conversation 0 records nothing.
void remember_read(int64_t conversation, const std::filesystem::path& key);

// True when `key` was recorded for `conversation` (paths compared as `comparable_path` does).
bool was_read(int64_t conversation, const std::filesystem::path& key);

// Empties the record; for tests.
void forget_all_reads();

}  // namespace files
