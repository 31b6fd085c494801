// Files: the one conversion of system errors to text, and the atomic file write used by the stores (pairing
// identity, phone store). Thread safety: all functions may be called from any thread.
//
//   if (auto s = kit::write_atomically(data_folder / "remote-phones.json", text); !s) return s.error();
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/kit/result.h"

namespace kit {

// The system's description of an error number with the number: "No such file or directory (os error 2)".
std::string errno_text(int error_number);
// The same for an error code of the standard library's file-system and system calls.
std::string errno_text(const std::error_code& code);

// The whole content of the file at `path`, or errno_text's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of `bytes` to the open descriptor `fd`, again after an interrupted write: 0 when they went out
// whole, else the errno of the write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view bytes);

// Writes `bytes` directly over the file at `path` (created, or truncated first); errno_text on failure.
// Readers may see a part of it: for records whose readers treat a damaged file as a missing one.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` with `bytes` so that readers see the old content or the new, never a part:
// creates the parent folder (and the folders above it) when missing, writes the sibling file with the
// extension `partial` (remote-phones.json → remote-phones.partial), flushes it to disk and renames it
// over `path`. Errors: "a file with no directory" when `path` has no parent folder or no file name,
// otherwise the system's error text (errno_text); a failed write leaves no partial file behind, and a folder
// that refuses removals and renames (append-only) fails at once with "Operation not permitted". The file is
// created with `mode` (less the process's umask): 0600 for secrets, readable by this user only from the start.
Status write_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

// Makes a write past the file-size limit (`ulimit -f`) fail with "File too large" instead of ending the
// process with SIGXFSZ, so that the writer can report it and remove what it left. Sets the process-wide
// disposition; called once where the program starts, and by tests that write under such a limit.
void ignore_file_size_signal();

// Raises the process's soft limit on open descriptors to its hard limit: phone connections, gateway requests,
// browser pages and tools each hold some, and the usual soft limit of 1,024 is far below what the system
// allows. Nothing changes when the limits cannot be read or set. Called once where the program starts.
void raise_descriptor_limit();

// Flushes the folder `dir` itself (its entries) to disk, after files were created or renamed in it. Errors are
// ignored: the files themselves are flushed already, and a folder that cannot be opened has nothing to flush.
void flush_folder(const std::filesystem::path& dir);

}  // namespace kit
