// The gateway process: liveness, identity, launch, stopping with the `stop` file and ending its tree.
// Blocking; called on the gateway thread and at exit. No shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/kit/result.h"
#include "shell/gateway/record.h"

namespace gateway {

// True while a process with this id exists and is not a zombie.
bool pid_alive(std::uint32_t pid);

// True when the process that `running` names is still the gateway that was recorded, so that a process that
// later got its id is never taken for it: it started at the recorded start mark, whatever program it runs now
// (a script's interpreter, or what a launcher handed over to). A record without a mark (written by an earlier
// version) is recognised by the program instead: the process runs `program`, or names it as its first or
// second argument (an interpreter running it as a script).
bool is_gateway(const Running& running, const std::filesystem::path& program);

// Ends the recorded gateway and all its descendants by force, but only while it is that gateway (is_gateway).
void kill_tree(const Running& running, const std::filesystem::path& program);

// Asks the gateway to stop with an empty `stop` file in `data_dir`, checks it at every stop check for up to
// the stop wait (runtime::timings().gateway), then ends its tree (only while it is the recorded gateway). Ends the
// tree at once when the file cannot be written. Does nothing at all when the recorded id names a live process
// that is not the gateway. Logs "gateway: waiting up to {wait} for the gateway to stop" when it waits.
void stop(const std::filesystem::path& data_dir, const Running& running, const std::filesystem::path& program);

// Starts `program orvane` in its own process group with the gateway's environment for `port`, standard
// input from the null device and both output streams appended to `log`, after removing a `stop` file left in
// `data_dir` by an earlier run. The child's id, or "the gateway could not be started: {}".
kit::Result<std::uint32_t> launch(const std::filesystem::path& program, const std::filesystem::path& resource_dir,
                                  const std::filesystem::path& data_dir, std::uint16_t port,
                                  const std::filesystem::path& log);

}  // namespace gateway
