// The file tools that the gateway's assistant calls on this computer: read, write and edit a text file,
// find files by name and search their text. Each reads its own arguments from the call's `args` (the
// conversation key among them) and reports every failure inside the outcome it returns.
// Called by the tool dispatcher, one call per blocking-pool job. Thread safety: any thread, several calls
// at once; they share only the chosen folder and the record of files read, each behind its own lock.
//
//   tools::ToolOutcome out = files::read_file(json::Value{{"path", "notes.txt"}, {"conversation", 7}});
#pragma once

#include "shared/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"

namespace files {

// A window of a text file's lines with the file's content hash; records the file as read.
tools::ToolOutcome read_file(tools::Args args);

// Creates a text file or replaces one whole; an existing file must have been read in the conversation.
tools::ToolOutcome write_file(tools::Args args);

// Replaces an exact text or a range of lines of an existing text file, keeping its line endings.
tools::ToolOutcome edit_file(tools::Args args);

// Files whose names match glob patterns under a folder.
tools::ToolOutcome find_files(tools::Args args);

// Lines that match a pattern in the files under a folder.
tools::ToolOutcome search_files(tools::Args args);

}  // namespace files
