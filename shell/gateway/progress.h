// Turns the gateway's start-up log into a percentage and a short text for the waiting page.
// Called by the gateway thread on every pass while it waits; stateless and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace gateway
