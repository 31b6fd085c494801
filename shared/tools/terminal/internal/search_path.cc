#include "shared/tools/terminal/internal/search_path.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace terminal {

std::optional<std::string> search_path() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  std::vector<std::string_view> directories;
  std::string_view rest(value);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && std::find(directories.begin(), directories.end(), entry) == directories.end()) {
      directories.push_back(entry);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (directories.empty()) return std::nullopt;
  std::string joined;
  for (std::string_view directory : directories) {
    if (!joined.empty()) joined += ':';
    joined += directory;
  }
  return joined;
}

}  // namespace terminal
