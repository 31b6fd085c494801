// What the shell tells the pages (and the phone sessions' chat turns) about this computer: the operating
// system and its conventions, the home folder, which of 35 common programs are on `PATH`, the installation's
// device id in `device.json`, and all of that with the time zone and the working folder as one JSON object.
// Callers: the page commands `machine_environment` and `link_device`, the remote state's environment function.
// Thread safety: any thread; nothing is cached, every call reads the environment and the files afresh.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "shared/workspace/workspace.h"

namespace machine_env {

// The probe list, in its order.
extern const std::array<std::string_view, 35> kProbeList;

struct MachineEnvironment {
  std::string os;
  std::string arch;
  std::string name;
  std::string shell;
  std::string path_separator;
  bool case_sensitive_paths = true;
  std::string line_ending;
  std::string home;
  std::vector<std::string> has;
  std::vector<std::string> missing;

  // An object with the members above (keys in byte order, as every JSON map of the program).
  json::Value to_json() const;
  // The object's compact text with the members in the order above: the `machine_environment` answer.
  std::string to_text() const;
};

// The names of the probe list whose search over `directories` has the outcome `found`, in list order. A name
// is found in a directory when a regular file of exactly that name there (links followed) is executable; an
// empty or relative directory is taken relative to the current folder.
std::vector<std::string> probe_tools(const std::vector<std::string>& directories, bool found);

// `HOME` when set and not empty, else `USERPROFILE` when set and not empty, else the empty text (invalid
// UTF-8 replaced).
std::string home();

// The computer's host name, trimmed; empty when it cannot be read or is not UTF-8.
std::string computer_name();

// This machine: "linux", the real architecture, the host name, "/bin/sh", "/", case-sensitive, LF, the home
// folder and the probe over the `PATH` directories (computed afresh for each list).
MachineEnvironment probe_machine();

// The trimmed `device_id` of `device.json` in `data_folder`; otherwise a new id of 32 lowercase hex digits,
// written there atomically as {"device_id":...} when there is a data folder (failures dropped). When the
// system's randomness fails, the empty text, and nothing is written.
std::string read_device_id(const std::optional<std::filesystem::path>& data_folder);

// {device_id, machine, timezone (when known), working_folder (when chosen)}, the device id read from the
// workspace's data folder.
json::Value machine_environment_json(const workspace::Workspace& space);

}  // namespace machine_env
