#include "shared/tools/clock/clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/kit/text.h"

namespace tools::clock {
namespace {

std::string format(const char* pattern, const std::tm& tm) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// The part of a zoneinfo path after ".../zoneinfo/", or the text itself when it has none.
std::string after_zoneinfo(std::string text) {
  static const std::string marker = "zoneinfo/";
  if (auto at = text.rfind(marker); at != std::string::npos) return text.substr(at + marker.size());
  return text;
}

}  // namespace

std::optional<std::string> zone_name() {
  std::string name;
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    name = tz;
    if (name.front() == ':') name.erase(0, 1);
    name = after_zoneinfo(name);
  } else if (std::ifstream in("/etc/timezone"); in) {
    std::stringstream text;
    text << in.rdbuf();
    name = std::string(kit::trim(text.str()));
  } else {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec && target.string().find("zoneinfo/") != std::string::npos) name = after_zoneinfo(target.string());
  }
  if (kit::trim(name).empty()) return std::nullopt;
  return name;
}

json::Value time_facts(std::chrono::system_clock::time_point now, const std::optional<std::string>& zone) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{}, utc{};
  ::localtime_r(&seconds, &local);
  ::gmtime_r(&seconds, &utc);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone_text[48];
  std::snprintf(zone_text, sizeof zone_text, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  json::Value facts = json::Value::object();
  facts["local"] = format("%Y-%m-%dT%H:%M:%S", local) + zone_text;
  facts["utc"] = format("%Y-%m-%dT%H:%M:%SZ", utc);
  // The English name whatever the locale (the windowed program runs under the person's own, where %A would not).
  static constexpr const char* weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  facts["weekday"] = weekdays[local.tm_wday];
  if (zone) facts["zone"] = *zone;
  return facts;
}

tools::ToolOutcome current_time(tools::Args) {
  return tools::ToolOutcome::success(time_facts(std::chrono::system_clock::now(), zone_name()));
}

}  // namespace tools::clock
