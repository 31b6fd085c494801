#include "shared/update/update.h"

#include <mutex>

#include "platform/updater.h"

namespace update {
namespace {

std::mutex held_mu;
std::optional<HeldUpdate> held_value;

}  // namespace

rt::Awaitable<void> background_check(platform::App) {
  // The checks join this build with the updater's server exchange; until then there is nothing to check.
  co_return;
}

rt::Awaitable<void> check_for_update(platform::App app, platform::Reply reply) {
  auto updater = app.plugin<platform::UpdaterPlugin>();
  if (!updater) {
    reply.reject("this build has no updater");
    co_return;
  }
  if (auto config = updater->config(); !config) {
    reply.reject(config.error_text());
    co_return;
  }
  // No update server is asked yet: nothing is offered.
  reply.resolve(nullptr);
}

kit::Status announce_ready(const platform::App& app, const std::string& version) {
  return app.emit("qel://update-ready", platform::Json{{"version", version}});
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
