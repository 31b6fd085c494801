// The start lock `starting.lock` in the data folder: a folder (creating one fails when it exists, so exactly
// one instance of the program holds it) with a `pid` file naming the holder. Used by the gateway thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace gateway {

// Whether an existing lock is stale, by these rules in order:
//  1. its `pid` file names a process (trimmed unsigned decimal, "+" allowed) that is not alive;
//  2. the folder's modification time cannot be read;
//  3. that time lies in the future;
//  4. more than `max_age` has passed since it (exactly `max_age` is not yet stale).
// A missing or unreadable `pid` file decides nothing: the age alone decides.
bool lock_is_stale(const std::filesystem::path& lock_dir, std::chrono::seconds max_age,
                   const std::function<bool(std::uint32_t)>& pid_alive);

// The held lock; removes the folder and its contents when destroyed, on every way out of the start.
class StartLock {
 public:
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  StartLock(StartLock&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  ~StartLock();

  // Creates the lock folder (not its parents) and writes this process's id to `pid`. When it exists and is
  // stale, removes it and tries once more. Nothing when another instance holds a fresh lock.
  static std::optional<StartLock> take(const std::filesystem::path& data_dir, std::chrono::seconds max_age,
                                       const std::function<bool(std::uint32_t)>& pid_alive);

 private:
  explicit StartLock(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace gateway
