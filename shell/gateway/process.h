// The gateway process: liveness, identity, launch, stopping with the `stop` file and ending its tree.
// Blocking; called on the gateway thread and at exit. No shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "shared/kit/result.h"

namespace gateway {

// True while a process with this id exists and is not a zombie.
bool pid_alive(std::uint32_t pid);

// True when process `pid` runs `program` (its executable is that file), so that a reused process id is
// never taken for the gateway.
bool runs_program(std::uint32_t pid, const std::filesystem::path& program);

// Ends the process and all its descendants by force, but only when it runs `program`.
void kill_tree(std::uint32_t pid, const std::filesystem::path& program);

// Asks the gateway to stop with an empty `stop` file in `data_dir`, checks it at every stop check for up to
// the stop wait (rt::timings().gateway), then ends its tree (only when it is still `program`). Ends the tree
// at once when the file cannot be written. Does nothing at all when `pid` is alive but does not run `program`.
void stop(const std::filesystem::path& data_dir, std::uint32_t pid, const std::filesystem::path& program);

// Starts `program orvane` in its own process group with the gateway's environment for `port`, standard
// input from the null device and both output streams appended to `log`. The child's id, or
// "the gateway could not be started: {}".
kit::Result<std::uint32_t> launch(const std::filesystem::path& program, const std::filesystem::path& resource_dir,
                                  const std::filesystem::path& data_dir, std::uint16_t port,
                                  const std::filesystem::path& log);

}  // namespace gateway
