#include "shared/tools/clock/clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/kit/files.h"
#include "base/kit/text.h"

namespace tools::clock {
namespace {

std::string format(const char* pattern, const std::tm& tm) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

constexpr std::string_view kZoneinfo = "zoneinfo/";

// The part of a path after its last ".../zoneinfo/"; none when it has none.
std::optional<std::string> after_zoneinfo(const std::string& path) {
  auto at = path.rfind(kZoneinfo);
  if (at == std::string::npos || (at > 0 && path[at - 1] != '/')) return std::nullopt;
  return path.substr(at + kZoneinfo.size());
}

// A zone name's form: relative components, none of them empty, "." or "..".
bool zone_name_form(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view rest = name;;) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// A compiled zone of the tz database: a file (links followed) that starts with the TZif magic.
bool zone_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

// `TZ` as a zone of the tz database, or none (a POSIX rule, a file outside the database, nothing).
std::optional<std::string> zone_of_tz(std::string tz, const std::filesystem::path& zoneinfo) {
  if (!tz.empty() && tz.front() == ':') tz.erase(0, 1);
  if (!tz.empty() && tz.front() == '/') {
    auto name = after_zoneinfo(tz);
    if (name && zone_name_form(*name) && zone_file(tz)) return name;
    return std::nullopt;
  }
  if (zone_name_form(tz) && zone_file(zoneinfo / tz)) return tz;
  return std::nullopt;
}

}  // namespace

ZoneSources ZoneSources::of_this_computer() {
  ZoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz = tz;
  if (const char* dir = std::getenv("TZDIR"); dir != nullptr && *dir != '\0') sources.zoneinfo = dir;
  return sources;
}

std::optional<std::string> zone_name(const ZoneSources& sources) {
  if (sources.tz)
    if (auto name = zone_of_tz(*sources.tz, sources.zoneinfo)) return name;
  if (auto text = kit::read_file(sources.timezone_file)) {
    std::string name(kit::trim(*text));
    if (!name.empty()) return name;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(sources.localtime, ec);
  if (ec) return std::nullopt;
  auto name = after_zoneinfo(target.string());
  if (!name || kit::trim(*name).empty()) return std::nullopt;
  return name;
}

std::optional<std::string> zone_name() { return zone_name(ZoneSources::of_this_computer()); }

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
