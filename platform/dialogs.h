// The dialogs plugin: the folder picker. The shell's folder choice opens it over the calling window and waits
// for the outcome on a single-use channel of its own. Pages have no dialog commands: they reach the picker only
// through the shell's commands. Thread safety: pick_folder may be called from any thread; `done` runs on the main
// thread, exactly once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/app.h"

namespace platform {

struct FolderPick {
  // failed: the picker handed over something that is not a local folder (`error` says what).
  enum class Outcome { picked, cancelled, failed, interrupted };
  Outcome outcome = Outcome::interrupted;
  std::filesystem::path folder;  // when picked
  std::string error;             // when failed
};

class DialogsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialogs"; }
  kit::Status init(App& app) override;
  // Opens the folder picker titled `title` over `parent` (or on its own), with no starting folder and no filter;
  // over a window it is modal to that window. `done` gets the folder, a cancellation, a failure with the picker's
  // text, or `interrupted` when the picker ended without an outcome (the application ended meanwhile). One picker
  // is open at a time: while one is, a further request opens none and `done` gets a cancellation.
  void pick_folder(std::optional<Window> parent, std::string title, std::function<void(FolderPick)> done);

 private:
  std::weak_ptr<internal::Core> core_;
  // Whether a picker is open; read and written on the main thread only. Shared with the pickers' answers, which
  // may come while the application goes away.
  std::shared_ptr<bool> picker_open_ = std::make_shared<bool>(false);
};

}  // namespace platform
