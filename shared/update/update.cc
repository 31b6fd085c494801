#include "shared/update/update.h"

#include <mutex>

#include "platform/updater.h"

namespace update {
namespace {

std::mutex held_mu;
std::optional<HeldUpdate> held_value;

}  // namespace

void start_background_check(const platform::App&) {
  // The update task joins this build with the updater; until then there is nothing to check.
}

void check_for_update(const platform::App& app, platform::Reply reply) {
  auto updater = app.plugin<platform::UpdaterPlugin>();
  if (!updater) return reply.reject("this build has no updater");
  if (auto config = updater->config(); !config) return reply.reject(config.error_text());
  // No update server is asked yet: nothing is offered.
  reply.resolve(nullptr);
}

kit::Status hold(HeldUpdate held) {
  std::lock_guard lock(held_mu);
  held_value = std::move(held);
  return {};
}

std::optional<HeldUpdate> take_held() {
  std::lock_guard lock(held_mu);
  std::optional<HeldUpdate> out = std::move(held_value);
  held_value.reset();
  return out;
}

kit::Status install(const platform::App&, const HeldUpdate&) {
  return kit::error("installing is not part of this build yet");
}

}  // namespace update
