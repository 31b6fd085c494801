// Self-update: the background check that setup starts, the page command `check_for_update`, and the held
// update that the exit sequence installs. The check, the verified download and the install belong to the
// updater; until it joins this build, no update is ever offered and nothing is held.
// Thread safety: every function may be called from any thread; the held update has its own mutex.
#pragma once

#include <optional>
#include <string>

#include "platform/app.h"
#include "shared/kit/result.h"
#include "shared/runtime/task.h"

namespace update {

// The updater's description of a newer version.
struct OfferedUpdate {
  std::string version;
  friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};

// The last successful download, waiting for the exit.
struct HeldUpdate {
  OfferedUpdate update;
  std::string package;
  friend bool operator==(const HeldUpdate&, const HeldUpdate&) = default;
};

// The update task that setup spawns: first check after a while, then every few hours until a version was
// downloaded.
rt::Awaitable<void> background_check(platform::App app);

// The page command, run as a task of its own: answers the downloaded version's text, null when none is
// offered, or an error text.
rt::Awaitable<void> check_for_update(platform::App app, platform::Reply reply);

// Sends "qel://update-ready" {version} to every web view; the framework's error when sending fails.
kit::Status announce_ready(const platform::App& app, const std::string& version);

// Replaces the held update; "the held version could not be recorded" when the slot cannot be written.
kit::Status hold(HeldUpdate held);

// Takes the held update out, leaving the slot empty.
std::optional<HeldUpdate> take_held();

// Installs the package in the quiet mode and ends the process; answers only when installing failed.
kit::Status install(const platform::App& app, const HeldUpdate& held);

}  // namespace update
