// The few facts of this machine that the machine report reads: the `PATH` directories, the host name, the time
// zone's name and the architecture. Private to the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine_env::internal {

// `PATH` split at ':', each directory once (same components), in order; none when `PATH` is not set.
std::vector<std::string> path_directories();
// The host name, trimmed; empty when it cannot be read or is not UTF-8.
std::string host_name();
// The IANA name of the time zone: `TZ`, else /etc/timezone, else the /etc/localtime link; none otherwise.
std::optional<std::string> zone_name();
// The architecture this program was built for.
std::string_view architecture();

}  // namespace machine_env::internal
