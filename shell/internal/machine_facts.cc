#include "shell/internal/machine_facts.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shared/kit/files.h"
#include "shared/kit/text.h"

namespace machine_env::internal {
namespace {

std::vector<std::string_view> components(std::string_view entry) {
  std::vector<std::string_view> out;
  bool rooted = !entry.empty() && entry.front() == '/';
  if (rooted) out.push_back("/");
  std::size_t i = 0;
  while (i < entry.size()) {
    std::size_t j = entry.find('/', i);
    if (j == std::string_view::npos) j = entry.size();
    std::string_view part = entry.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same_directory(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return components(a) == components(b);
}

std::optional<std::string> zone_below_zoneinfo(std::string_view target) {
  constexpr std::string_view marker = "zoneinfo/";
  auto at = target.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = target.substr(at + marker.size());
  for (std::string_view prefix : {"posix/", "right/"})
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::vector<std::string> path_directories() {
  const char* value = std::getenv("PATH");
  if (!value) return {};
  std::vector<std::string> kept;
  std::string_view rest(value);
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    bool seen = false;
    for (const std::string& k : kept) seen = seen || same_directory(k, entry);
    if (!seen) kept.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return kept;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  if (!kit::is_utf8(name)) return "";
  return std::string(kit::trim(name));
}

std::optional<std::string> zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view text(tz);
    if (text.front() == ':') text.remove_prefix(1);
    if (auto below = zone_below_zoneinfo(text)) return below;
    if (!text.empty() && text.front() != '/') return std::string(text);
  }
  if (auto text = kit::read_file("/etc/timezone")) {
    std::string_view name = kit::trim(*text);
    if (!name.empty()) return std::string(name);
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) return zone_below_zoneinfo(target.string());
  return std::nullopt;
}

std::string_view architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace machine_env::internal
