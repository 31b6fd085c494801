// The browser's own log, browser.log in its profile folder, kept within a bound: the browser writes a line for
// every console message of its pages, so a page logging without end would otherwise fill the disk. The supervisor
// reads the browser's output from a pipe and appends it here; once the next piece would take the file past its
// limit, the file becomes browser.log.1 (replacing an earlier one) and a new browser.log is started, so the two
// together stay within twice the limit. Callers: the supervisor's launch step. Thread safety: one task at a time.
//
//   kit::Result<BrowserLog> log = BrowserLog::open(profile / "browser.log", settings.log_limit);
//   log->append(chunk);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/kit/result.h"
#include "platform/process/process.h"

namespace browser::supervise {

class BrowserLog {
 public:
  // Opens `path` for appending, creating it when missing; what it holds already counts against `limit`. Errors:
  // the system's text.
  static kit::Result<BrowserLog> open(std::filesystem::path path, std::uint64_t limit);

  // Appends `bytes`, first starting a new file when they would take this one past the limit and it is not empty
  // (a piece longer than the limit alone goes whole into a new file). A failed write or a failed start of a new
  // file loses the piece or carries on in the file held: the browser never waits on its log.
  void append(std::string_view bytes);

  // The bytes counted in the current file.
  std::uint64_t size() const { return size_; }

 private:
  BrowserLog(std::filesystem::path path, proc::Fd fd, std::uint64_t size, std::uint64_t limit)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size), limit_(limit) {}
  void start_new_file();

  std::filesystem::path path_;
  proc::Fd fd_;
  std::uint64_t size_;
  std::uint64_t limit_;
};

// The name the full file gets: `path` with ".1" appended.
std::filesystem::path previous_log(const std::filesystem::path& path);

}  // namespace browser::supervise
