#include "shared/update/update.h"

#include "base/kit/log.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace update {

void Updates::start_background_check(platform::App app) {
  tasks_.spawn(background_check(std::move(app), shared_from_this()));
}

void Updates::start_check_for_update(platform::App app, platform::Reply reply) {
  // A closed group drops the task unstarted; its Reply then answers that the command ended without one.
  tasks_.spawn(check_for_update(std::move(app), shared_from_this(), std::move(reply)));
}

void Updates::hold(HeldUpdate held) {
  std::lock_guard lock(held_mu_);
  held_ = std::move(held);
}

std::optional<HeldUpdate> Updates::take_held() {
  std::lock_guard lock(held_mu_);
  std::optional<HeldUpdate> out = std::move(held_);
  held_.reset();
  return out;
}

kit::Result<platform::Updater> obtain_updater(const platform::App& app) {
  auto plugin = app.plugin<platform::UpdaterPlugin>();
  if (!plugin) return kit::error("this build has no updater plugin");
  return plugin->updater();
}

runtime::Awaitable<kit::Status> download(const platform::Updater& updater, platform::OfferedUpdate offered,
                                    Updates& updates) {
  auto package = co_await updater.download(offered);
  if (!package) co_return package.error();
  updates.hold(HeldUpdate{std::move(offered), std::make_shared<const platform::PackageFile>(std::move(*package))});
  co_return kit::Status();
}

kit::Status announce_ready(const platform::App& app, const std::string& version) {
  return app.emit("qel://update-ready", platform::Json{{"version", version}});
}

runtime::Awaitable<void> background_check(platform::App app, std::shared_ptr<Updates> updates) {
  co_await runtime::sleep(runtime::timings().update.first_check);
  while (true) {
    auto updater = obtain_updater(app);
    if (!updater) {
      kit::log("update", "no updater on this build: " + updater.error_text());
    } else {
      auto offered = co_await updater->check();
      if (!offered) {
        kit::log("update", "could not ask about a new version: " + offered.error_text());
      } else if (*offered) {
        std::string version = (*offered)->version;
        auto downloaded = co_await download(*updater, std::move(**offered), *updates);
        if (!downloaded) {
          kit::log("update", "version " + version + " could not be installed: " + downloaded.error_text());
        } else {
          kit::log("update", "version " + version + " is ready and starts on the next launch");
          if (auto told = announce_ready(app, version); !told)
            kit::log("update", "nothing was listening for the new version: " + told.error_text());
          co_return;
        }
      }
    }
    co_await runtime::sleep(runtime::timings().update.retry);
  }
}

runtime::Awaitable<void> check_for_update(platform::App app, std::shared_ptr<Updates> updates, platform::Reply reply) {
  auto updater = obtain_updater(app);
  if (!updater) {
    reply.reject(updater.error_text());
    co_return;
  }
  auto offered = co_await updater->check();
  if (!offered) {
    reply.reject(offered.error_text());
    co_return;
  }
  if (!*offered) {
    reply.resolve(nullptr);
    co_return;
  }
  std::string version = (*offered)->version;
  auto downloaded = co_await download(*updater, std::move(**offered), *updates);
  if (!downloaded) {
    reply.reject(downloaded.error_text());
    co_return;
  }
  (void)announce_ready(app, version);  // a page that is not listening changes nothing
  reply.resolve(version);
}

kit::Status install(const platform::App& app, const HeldUpdate& held) {
  if (!held.package) return kit::error("no package was downloaded");
  auto updater = obtain_updater(app);
  if (!updater) return updater.error();
  return updater->install(*held.package);
}

}  // namespace update
