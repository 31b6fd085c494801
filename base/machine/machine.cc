#include "base/machine/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace machine {
namespace {

// The components of an entry as same_directory() compares them, with a leading marker for a root.
std::vector<std::string_view> components(std::string_view entry) {
  std::vector<std::string_view> out;
  bool rooted = !entry.empty() && entry.front() == '/';
  if (rooted) out.push_back("/");
  std::size_t i = 0;
  while (i < entry.size()) {
    std::size_t j = entry.find('/', i);
    if (j == std::string_view::npos) j = entry.size();
    std::string_view part = entry.substr(i, j - i);
    if (!part.empty() && !(part == "." && (rooted || !out.empty()))) out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool same_directory(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return components(a) == components(b);
}

std::vector<std::string> split_path(std::optional<std::string_view> path_value) {
  std::vector<std::string> kept;
  if (!path_value) return kept;
  std::string_view rest = *path_value;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    bool seen = false;
    for (const auto& k : kept) seen = seen || same_directory(k, entry);
    if (!seen) kept.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return kept;
}

std::vector<std::string> path_directories() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return {};
  return split_path(std::string_view(value));
}

std::optional<std::string> search_path() {
  auto dirs = path_directories();
  if (dirs.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) joined += ':';
    joined += dirs[i];
  }
  return joined;
}

std::optional<std::filesystem::path> find_program(std::string_view name, const std::vector<std::string>& directories,
                                                  Reach reach) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& d : directories) {
    if (d.empty() && reach == Reach::child) continue;
    std::filesystem::path candidate = std::filesystem::path(d) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  if (reach == Reach::listed) return std::nullopt;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto candidate = self.parent_path() / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  return find_program(name, path_directories());
}

}  // namespace machine
