#include "shared/tools/skill/internal/folders.h"

#include <string>
#include <vector>

#include "base/kit/files.h"

namespace skill {
namespace fs = std::filesystem;

namespace {

bool is_handle_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

kit::Result<fs::path> skill_folder(const std::optional<fs::path>& data, std::string_view handle,
                                   std::int64_t version) {
  bool handle_ok = !handle.empty() && handle.size() <= 64;
  for (char c : handle) handle_ok = handle_ok && is_handle_byte(c);
  if (!handle_ok) return kit::error(std::string(handle) + " is not a skill handle");
  if (version < 1) return kit::error(std::to_string(version) + " is not a version");
  if (!data) return kit::error("this installation has no state directory");
  return *data / ".qel" / "skill" / fs::path(std::string(handle)) / std::to_string(version);
}

kit::Result<fs::path> package_path(const fs::path& base, std::string_view relative) {
  if (relative.empty()) return kit::error("a file with no name");
  const auto refused = [&] { return kit::error(std::string(relative) + " is not a path inside the package"); };
  if (is_separator(relative.front())) return refused();
  if (relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') return refused();

  std::vector<std::string_view> names;
  std::size_t at = 0;
  while (at < relative.size()) {
    std::size_t end = at;
    while (end < relative.size() && !is_separator(relative[end])) ++end;
    if (end > at) names.push_back(relative.substr(at, end - at));
    at = end + 1;
  }
  if (!names.empty() && names.front() == ".") return refused();
  fs::path joined = base;
  for (std::string_view name : names) {
    if (name == "..") return refused();
    if (name == ".") continue;
    joined /= fs::path(std::string(name));
  }
  return joined;
}

}  // namespace skill
