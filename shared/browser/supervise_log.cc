#include "shared/browser/supervise_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/kit/files.h"

namespace browser::supervise {

std::filesystem::path previous_log(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".1";
  return out;
}

namespace {

// The line that opens the first file started after `bytes` were dropped.
std::string dropped_note(std::uint64_t bytes) {
  return "(" + std::to_string(bytes) + " bytes of the browser's output were dropped: no new log file could be "
         "started)\n";
}

}  // namespace

kit::Result<BrowserLog> BrowserLog::open(std::filesystem::path path, std::uint64_t limit, OpenFile open_file) {
  kit::Result<proc::Fd> fd = open_file(path);
  if (!fd) return fd.error();
  struct stat st {};
  std::uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return BrowserLog(std::move(path), std::move(*fd), size, limit, std::move(open_file));
}

void BrowserLog::start_new_file() {
  size_ = 0;
  // The full file is renamed, not copied: whatever still holds it open keeps writing into the previous one. A
  // file already gone (removed from outside, or renamed by a try whose new file could not be opened) needs no
  // rename. Any other failure stops the writing: carrying on in the full file would let it grow without bound.
  if (std::rename(path_.c_str(), previous_log(path_).c_str()) != 0 && errno != ENOENT) {
    fd_.reset();
    return;
  }
  kit::Result<proc::Fd> fresh = open_file_(path_);
  if (fresh) fd_ = std::move(*fresh);
  else fd_.reset();  // the held file is browser.log.1 now, and full
}

void BrowserLog::note_dropped(std::uint64_t room) {
  const std::string note = dropped_note(dropped_);
  if (note.size() > room) return;
  if (kit::write_all(fd_.get(), note) != 0) return;
  size_ += note.size();
  dropped_ = 0;
}

void BrowserLog::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ > 0 && size_ + bytes.size() > limit_) start_new_file();
  if (!fd_) {
    // Stopped: dropped, and counted as the lost file's, so that the next try comes once it would be full.
    dropped_ += bytes.size();
    size_ += bytes.size();
    return;
  }
  // A new file after a stop tells first what was dropped.
  if (size_ == 0 && dropped_ > 0 && bytes.size() <= limit_) note_dropped(limit_ - bytes.size());
  if (kit::write_all(fd_.get(), bytes) == 0) size_ += bytes.size();
}

}  // namespace browser::supervise
