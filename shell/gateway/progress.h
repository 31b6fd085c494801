// Turns the gateway's start-up log into a percentage and a short text for the waiting page, and finds its last
// line for a start that failed. Called by the gateway thread on every pass while it waits; stateless and
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace gateway {

struct Progress {
  std::uint8_t percent = 0;
  std::string text;
  bool operator==(const Progress&) const = default;
};

// Reads `run/gateway.log` in `data_dir` from byte `from` on (what this start appended; 0 reads it whole) and
// `migrations.count` in `resource_dir`. The first matching rule wins:
//  1. the log cannot be read, or is not UTF-8: 5 "Starting the database";
//  2. it contains "http server listening": 100 "Ready";
//  3. n > 0 lines of "OK   " (applied migrations) out of total (the count file, else n): 15..85
//     "Preparing the database (n of total)";
//  4. it contains "goose:" or "migrat": 12 "Preparing the database";
//  5. otherwise: 8 "Starting the database".
Progress log_progress(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                      std::uintmax_t from = 0);

// The same rules over a log text already read (rule 1 does not apply).
Progress progress_of(std::string_view log, const std::filesystem::path& resource_dir);

// How much of the log's end last_log_line reads, and how long a line it gives.
inline constexpr std::size_t kLastLineRead = 64 * 1024;
inline constexpr std::size_t kLastLineBytes = 400;

// The last line of `run/gateway.log` in `data_dir` that holds more than white space, among what was appended
// from byte `from` on and within the log's last kLastLineRead bytes: trimmed, bytes that are not UTF-8 replaced,
// and a line longer than kLastLineBytes cut at a character boundary to end in "…" within them. None when the log
// cannot be read or has no such line there.
std::optional<std::string> last_log_line(const std::filesystem::path& data_dir, std::uintmax_t from = 0);

}  // namespace gateway
