// Self-update: the update task that setup starts, the page command `check_for_update`, and the held update that
// the exit sequence installs. The check, the signed download and the install are the updater plugin's
// (platform/updater.h); this module decides when to ask, records what was downloaded and tells the pages.
// Setup makes one Updates, the application manages it (commands read it with call.state<update::Updates>()),
// and the exit sequence stops its tasks before it takes the held update out.
// Thread safety: Updates' verbs from any thread; stop() blocks, so not from a runtime thread.
//
//   auto updates = std::make_shared<update::Updates>(runtime::runtime().executor());
//   app.manage(updates);
//   updates->start_background_check(app);            // setup
//   updates->start_check_for_update(app, reply);      // the page command
//   updates->stop(runtime::timings().update.stop);         // exit, then take_held() and install()
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/updater.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"
#include "base/runtime/task_group.h"
#include "base/runtime/timings.h"

namespace update {

// The last successful download, waiting for the exit: the offer (its version text for the log) and the
// verified package, a file beside the executable that goes when the last copy of the HeldUpdate does (a
// download that replaces it, an install that failed), unless the install renamed it into place.
struct HeldUpdate {
  platform::OfferedUpdate update;
  std::shared_ptr<const platform::PackageFile> package;
  friend bool operator==(const HeldUpdate&, const HeldUpdate&) = default;
};

// The self-update's state: the held update and the update tasks. Owned by the application as managed state.
class Updates : public std::enable_shared_from_this<Updates> {
 public:
  // The tasks run on the execution context of `ex`.
  explicit Updates(const runtime::Executor& ex) : tasks_(ex) {}
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Starts the update task (background_check) in this owner's group. It holds a copy of `app` until it ends.
  void start_background_check(platform::App app);
  // Runs the page command (check_for_update) as a task of its own in the group; `reply` is answered once.
  void start_check_for_update(platform::App app, platform::Reply reply);

  // Replaces the held update; the last download wins.
  void hold(HeldUpdate held);
  // Takes the held update out, leaving the slot empty.
  std::optional<HeldUpdate> take_held();
  // How many update tasks have not ended yet.
  std::size_t running() const { return tasks_.size(); }
  // Cancels every update task (a download in progress stops) and waits for them, at most `limit`; true when
  // none is left. Nothing starts afterwards.
  bool stop(runtime::Duration limit) { return tasks_.stop(limit); }

 private:
  std::mutex held_mu_;  // guards held_
  std::optional<HeldUpdate> held_;
  runtime::TaskGroup tasks_;
};

// The update task: waits first_check, then attempts (obtain the updater, check, download) until one downloads
// a version, logging each failure and waiting `retry` after it. On success it logs "update: version {} is ready
// and starts on the next launch", announces the version and ends.
runtime::Awaitable<void> background_check(platform::App app, std::shared_ptr<Updates> updates);

// Downloads the offer's package (its signature checked by the updater) and holds it; the updater's error
// otherwise, the held update then unchanged.
runtime::Awaitable<kit::Status> download(const platform::Updater& updater, platform::OfferedUpdate offered,
                                    Updates& updates);

// Sends "qel://update-ready" {version} to every web view; the framework's error when sending fails.
kit::Status announce_ready(const platform::App& app, const std::string& version);

// The page command: answers the downloaded version's text, null when nothing newer is offered, or the error
// text of a missing updater, a failed check or a failed download. Writes no log line.
runtime::Awaitable<void> check_for_update(platform::App app, std::shared_ptr<Updates> updates, platform::Reply reply);

// The updater for the application: the plugin's, or its error.
kit::Result<platform::Updater> obtain_updater(const platform::App& app);

// Renames the held package over this program's executable and ends the process with code 0; answers only
// when installing failed (the executable is then unchanged).
kit::Status install(const platform::App& app, const HeldUpdate& held);

}  // namespace update
