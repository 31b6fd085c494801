#include "shared/browser/rules.h"

#include "shared/browser/keys.h"

namespace browser::rules {

int level_rank(std::string_view level) {
  if (level == "error") return 0;
  if (level == "warning") return 1;
  if (level == "debug") return 3;
  return 2;
}

bool level_admits(std::string_view filter, std::string_view line) { return level_rank(line) <= level_rank(filter); }

std::uint32_t click_modifiers(const std::vector<std::string>& names) {
  std::vector<std::string> read;
  read.reserve(names.size());
  for (const auto& n : names) read.push_back(n == "ControlOrMeta" ? "Control" : n);
  return keys::modifier_mask(read);
}

}  // namespace browser::rules
