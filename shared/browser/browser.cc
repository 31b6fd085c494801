#include "shared/browser/browser.h"

namespace browser {

void start_ensure_installed(const std::filesystem::path&) {}

void shutdown() {}

}  // namespace browser
