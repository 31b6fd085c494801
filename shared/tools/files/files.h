// The file tools that the gateway's assistant calls on this computer: read, write and edit a text file,
// find files by name and search their text. Each reads its own arguments from the call's `args` (the
// conversation key among them) and reports every failure inside the outcome it returns.
// Called by the tool dispatcher, one call per blocking-pool job, with the `Place` its context gives.
// Thread safety: any thread, several calls at once; they share only the workspace and the record of files
// read, each behind its own lock.
//
//   tools::ToolOutcome out = files::read_file(place, json::Value{{"path", "notes.txt"}, {"conversation", 7}});
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"
#include "shared/workspace/workspace.h"

namespace files {

// The record of files read per conversation: what lets `write_file` replace an existing file only after
// the assistant has seen it in the same conversation. Kept in memory for the run, never saved; one per
// tools context. Thread safety: any thread; one mutex, held only for one look-up or one change (canonical
// forms are computed before it is taken).
class ReadRecords {
 public:
  // Records `key` (see read_key) as read in `conversation`; conversation 0 records nothing.
  void remember(int64_t conversation, const std::filesystem::path& key);
  // True when `key` was recorded for `conversation` (paths compared as `comparable_path` does).
  bool was_read(int64_t conversation, const std::filesystem::path& key) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::set<std::string>> reads_;  // ordered, so the smallest number is first
};

// What the file tools share with each other: the workspace whose chosen folder relative paths start at,
// and the record of reads. Both outlive the call.
struct Place {
  const workspace::Workspace& workspace;
  ReadRecords& reads;
};

// A window of a text file's lines with the file's content hash; records the file as read.
tools::ToolOutcome read_file(const Place& place, tools::Args args);

// Creates a text file or replaces one whole; an existing file must have been read in the conversation.
tools::ToolOutcome write_file(const Place& place, tools::Args args);

// Replaces an exact text or a range of lines of an existing text file, keeping its line endings.
tools::ToolOutcome edit_file(const Place& place, tools::Args args);

// Files whose names match glob patterns under a folder.
tools::ToolOutcome find_files(const Place& place, tools::Args args);

// Lines that match a pattern in the files under a folder.
tools::ToolOutcome search_files(const Place& place, tools::Args args);

}  // namespace files
