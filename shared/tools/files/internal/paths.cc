#include "shared/tools/files/internal/paths.h"

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/kit/text.h"

namespace files {
namespace {

namespace fs = std::filesystem;

constexpr char kNoFolderForPath[] =
    "no folder has been chosen on this computer yet. The person can choose one in the chat application, "
    "and a relative path is measured from it.";
constexpr char kNoFolder[] =
    "no folder has been chosen on this computer yet. The person can choose one in the chat application.";

// One component of a path's text and where it ends in that text.
struct Component {
  std::string_view name;
  size_t end;
};

// The components that take part in comparisons: empty ones (repeated separators) and `.` are left out.
std::vector<Component> components(std::string_view text) {
  std::vector<Component> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view name = text.substr(start, slash - start);
    if (!name.empty() && name != ".") out.push_back({name, slash});
    start = slash + 1;
  }
  return out;
}

bool is_absolute(std::string_view text) { return !text.empty() && text.front() == '/'; }

}  // namespace

std::string path_text(const fs::path& path) { return kit::utf8_lossy(path.native()); }

std::string comparable_path(const fs::path& path) {
  const std::string& text = path.native();
  std::string out = is_absolute(text) ? "/" : "";
  bool first = true;
  for (const Component& c : components(text)) {
    if (!first) out.push_back('/');
    out.append(c.name);
    first = false;
  }
  return out;
}

kit::Result<fs::path> resolve_path(const std::optional<fs::path>& folder, std::string_view argument) {
  std::string text(kit::trim(argument));
  if (text.empty()) return kit::error("give the path of the file");
  if (!folder) return kit::error(kNoFolderForPath);
  if (is_absolute(text)) return fs::path(text);
  return *folder / text;
}

kit::Result<fs::path> resolve_folder(const std::optional<fs::path>& folder, std::string_view argument) {
  std::string text(kit::trim(argument));
  if (text.empty()) {
    if (!folder) return kit::error(kNoFolder);
    return *folder;
  }
  auto resolved = resolve_path(folder, text);
  if (!resolved) return resolved.error();
  std::error_code ec;
  if (!fs::is_directory(*resolved, ec)) {
    return kit::error(path_text(*resolved) + " is not a folder on this computer");
  }
  return resolved;
}

std::string display_path(const std::optional<fs::path>& folder, const fs::path& path) {
  const std::string& text = path.native();
  if (!folder || is_absolute(folder->native()) != is_absolute(text)) return path_text(path);
  auto want = components(folder->native());
  auto have = components(text);
  if (have.size() < want.size()) return path_text(path);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].name != have[i].name) return path_text(path);
  }
  size_t rest = want.empty() ? 0 : have[want.size() - 1].end;
  // Leading separators and `.` components of the rest are not shown.
  for (;;) {
    if (rest < text.size() && text[rest] == '/') {
      ++rest;
    } else if (text.compare(rest, 2, "./") == 0 || text.substr(rest) == ".") {
      ++rest;
    } else {
      break;
    }
  }
  return kit::utf8_lossy(std::string_view(text).substr(rest));
}

}  // namespace files
