// The `current_time` tool: the present instant in local time and UTC, the local weekday and the name of
// this computer's time zone. Run by the tool dispatcher in the calling task, without waiting.
// Thread safety: any thread; reads the clock and the time zone afresh on every call.
//
//   tools::clock::current_time(json::Value())  // {"local":"2026-12-15T08:23:10+01:00","utc":"2026-12-15T07:23:10Z",
//                                       //  "weekday":"Tuesday","zone":"Europe/Berlin"}
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"

namespace tools::clock {

// Ignores `args`; always a success whose content is the object above. `zone` is left out when no name
// is found or it is blank.
tools::ToolOutcome current_time(tools::Args args);

// The answer for the instant `now` in the process's local time zone and with the zone name `zone`.
json::Value time_facts(std::chrono::system_clock::time_point now, const std::optional<std::string>& zone);

// Where the time-zone name is looked for.
struct ZoneSources {
  std::optional<std::string> tz;                                 // the `TZ` variable
  std::filesystem::path zoneinfo = "/usr/share/zoneinfo";        // the tz database (`TZDIR` when set)
  std::filesystem::path timezone_file = "/etc/timezone";
  std::filesystem::path localtime = "/etc/localtime";

  // This process's `TZ` and `TZDIR`, and the system's files.
  static ZoneSources of_this_computer();
};

// The IANA name of the time zone, the first of: `TZ` when it names a zone of the tz database (a name
// with or without a leading ':', or the path of a zone file below a zoneinfo folder; not a POSIX rule
// such as "UTC0", nor a file outside the database such as ":/etc/localtime"); the text of the time-zone
// file when it is not blank; the target of the localtime link below a zoneinfo folder. None otherwise.
std::optional<std::string> zone_name(const ZoneSources& sources);
// zone_name of this computer.
std::optional<std::string> zone_name();

}  // namespace tools::clock
