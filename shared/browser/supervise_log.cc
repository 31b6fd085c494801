#include "shared/browser/supervise_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "base/kit/files.h"

namespace browser::supervise {

std::filesystem::path previous_log(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".1";
  return out;
}

kit::Result<BrowserLog> BrowserLog::open(std::filesystem::path path, std::uint64_t limit) {
  kit::Result<proc::Fd> fd = proc::open_for_append(path);
  if (!fd) return fd.error();
  struct stat st {};
  std::uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return BrowserLog(std::move(path), std::move(*fd), size, limit);
}

void BrowserLog::start_new_file() {
  // The full file is renamed, not copied: whatever still holds it open keeps writing into the previous one.
  if (std::rename(path_.c_str(), previous_log(path_).c_str()) != 0) return;
  kit::Result<proc::Fd> fresh = proc::open_for_append(path_);
  if (fresh) fd_ = std::move(*fresh);
  size_ = 0;
}

void BrowserLog::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ > 0 && size_ + bytes.size() > limit_) start_new_file();
  if (kit::write_all(fd_.get(), bytes) == 0) size_ += bytes.size();
}

}  // namespace browser::supervise
