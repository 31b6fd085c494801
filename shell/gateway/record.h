// The data folder and the gateway record `gateway.json` ({"port":8080,"pid":4242,"started":"…"}).
// Called by setup, the gateway thread and the exit sequence; no locks (a half-written record reads as none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/kit/result.h"

namespace gateway {

struct Running {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  // When the gateway process started (proc::start_mark), so that a process that later got its id is never
  // taken for it; none in a record that does not carry it (one written by an earlier version).
  std::optional<std::string> started = std::nullopt;
  bool operator==(const Running&) const = default;
};

// The data folder: "Qel Orvane" in the roaming data base (APPDATA when set and not empty, else
// $XDG_DATA_HOME, else $HOME/.local/share). An older "Brannic Qel" folder there is renamed into place when the
// new one does not exist. Never creates the folder. Errors: "this system has no application data directory",
// "cannot move this installation's data to {}: {}".
kit::Result<std::filesystem::path> locate_state_dir();

// The record in `data_dir`/gateway.json, or none for a missing, damaged or foreign file. Other members are
// ignored; `started` is optional.
std::optional<Running> read_running(const std::filesystem::path& data_dir);

// Writes the record directly over gateway.json, `started` only when it is known. Error: "cannot record the
// gateway: {}".
kit::Status write_running(const std::filesystem::path& data_dir, const Running& running);

}  // namespace gateway
