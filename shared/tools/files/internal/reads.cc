#include "shared/tools/files/internal/reads.h"

#include <system_error>

#include "shared/tools/files/files.h"
#include "shared/tools/files/internal/paths.h"

namespace files {

std::filesystem::path read_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

void ReadRecords::remember(int64_t conversation, const std::filesystem::path& key) {
  if (conversation == 0) return;
  std::string compared = comparable_path(key);
  std::lock_guard lock(mu_);
  if (!reads_.contains(conversation) && reads_.size() >= kMaxReadConversations) reads_.erase(reads_.begin());
  auto& paths = reads_[conversation];
  if (paths.size() >= kMaxReadPaths) paths.clear();
  paths.insert(std::move(compared));
}

bool ReadRecords::was_read(int64_t conversation, const std::filesystem::path& key) const {
  std::string compared = comparable_path(key);
  std::lock_guard lock(mu_);
  auto it = reads_.find(conversation);
  return it != reads_.end() && it->second.contains(compared);
}

}  // namespace files
