#include "shared/tools/files/internal/reads.h"

#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "shared/tools/files/internal/paths.h"

namespace files {
namespace {

struct ReadRegistry {
  std::mutex mu;
  std::map<int64_t, std::set<std::string>> reads;  // ordered, so the smallest number is first
};

ReadRegistry& registry() {
  static ReadRegistry r;
  return r;
}

}  // namespace

std::filesystem::path read_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

void remember_read(int64_t conversation, const std::filesystem::path& key) {
  if (conversation == 0) return;
  std::string compared = comparable_path(key);
  ReadRegistry& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.reads.contains(conversation) && r.reads.size() >= kMaxReadConversations) {
    r.reads.erase(r.reads.begin());
  }
  auto& paths = r.reads[conversation];
  if (paths.size() >= kMaxReadPaths) paths.clear();
  paths.insert(std::move(compared));
}

bool was_read(int64_t conversation, const std::filesystem::path& key) {
  std::string compared = comparable_path(key);
  ReadRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.reads.find(conversation);
  return it != r.reads.end() && it->second.contains(compared);
}

void forget_all_reads() {
  ReadRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.reads.clear();
}

}  // namespace files
