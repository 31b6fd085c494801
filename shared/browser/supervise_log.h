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
#include <functional>
#include <string_view>

#include "base/kit/result.h"
#include "platform/process/process.h"

namespace browser::supervise {

class BrowserLog {
 public:
  // How a log file is opened for appending: proc::open_for_append, or a test's stand-in that fails on purpose.
  using OpenFile = std::function<kit::Result<proc::Fd>(const std::filesystem::path&)>;

  // Opens `path` for appending, creating it when missing; what it holds already counts against `limit`. Errors:
  // the system's text.
  static kit::Result<BrowserLog> open(std::filesystem::path path, std::uint64_t limit,
                                      OpenFile open_file = proc::open_for_append);

  // Appends `bytes`, first starting a new file when they would take this one past the limit and it is not empty
  // (a piece longer than the limit alone goes whole into a new file). The browser never waits on its log:
  //  1. a failed write loses the piece;
  //  2. when no new file can be started (browser.log.1 cannot be replaced, or the new browser.log cannot be
  //     opened), writing stops: the full file is let go and what comes is dropped and counted, until a limit's
  //     worth of it has come and a new file is tried again (one try per limit's worth, never one per piece);
  //  3. the file started after such a stop begins with a line that says how many bytes were dropped, when that
  //     line and the piece fit within the limit together (else the count waits for the next new file).
  void append(std::string_view bytes);

  // The bytes counted in the current file; while writing has stopped, those dropped since the last try.
  std::uint64_t size() const { return size_; }

 private:
  BrowserLog(std::filesystem::path path, proc::Fd fd, std::uint64_t size, std::uint64_t limit, OpenFile open_file)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size), limit_(limit), open_file_(std::move(open_file)) {}
  void start_new_file();
  void note_dropped(std::uint64_t room);

  std::filesystem::path path_;
  proc::Fd fd_;  // empty while writing has stopped
  std::uint64_t size_;
  std::uint64_t limit_;
  std::uint64_t dropped_ = 0;  // bytes dropped and not yet told in the log
  OpenFile open_file_;
};

// The name the full file gets: `path` with ".1" appended.
std::filesystem::path previous_log(const std::filesystem::path& path);

}  // namespace browser::supervise
