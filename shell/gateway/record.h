// The data folder and the gateway record `gateway.json` ({"port":8080,"pid":4242}).
// Called by setup, the gateway thread and the exit sequence; no locks (a half-written record reads as none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "shared/kit/result.h"

namespace gateway {

struct Running {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  bool operator==(const Running&) const = default;
};

// The data folder: "Qel Orvane" in the roaming data base (APPDATA when set and not empty, else
// $XDG_DATA_HOME, else $HOME/.local/share). An older "Brannic Qel" folder there is renamed into place when the
// new one does not exist. Never creates the folder. Errors: "this system has no application data directory",
// "cannot move this installation's data to {}: {}".
kit::Result<std::filesystem::path> locate_state_dir();

// The record in `data_dir`/gateway.json, or none for a missing, damaged or foreign file.
std::optional<Running> read_running(const std::filesystem::path& data_dir);

// Writes the record directly over gateway.json. Error: "cannot record the gateway: {}".
kit::Status write_running(const std::filesystem::path& data_dir, std::uint32_t pid, std::uint16_t port);

}  // namespace gateway
