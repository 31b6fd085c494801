// The `current_time` tool: the present instant in local time and UTC, the local weekday and the name of
// this computer's time zone. Run by the tool dispatcher in the calling task, without waiting.
// Thread safety: any thread; reads the clock and the time zone afresh on every call.
//
//   tools::clock::current_time(json::Value())  // {"local":"2026-12-15T08:23:10+01:00","utc":"2026-12-15T07:23:10Z",
//                                       //  "weekday":"Tuesday","zone":"Europe/Berlin"}
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shared/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"

namespace tools::clock {

// Ignores `args`; always a success whose content is the object above. `zone` is left out when no name
// is found or it is blank.
tools::ToolOutcome current_time(tools::Args args);

// The answer for the instant `now` in the process's local time zone and with the zone name `zone`.
json::Value time_facts(std::chrono::system_clock::time_point now, const std::optional<std::string>& zone);

// The IANA name of this computer's time zone: `TZ` (without a leading ':' and a zoneinfo folder), else
// /etc/timezone, else the target of the /etc/localtime link below a zoneinfo folder; none otherwise.
std::optional<std::string> zone_name();

}  // namespace tools::clock
