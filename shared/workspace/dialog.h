// The application's folder picker (the dialogs plugin) in the shape `workspace::choose_folder` takes.
// Called where the page command `choose_folder` is wired up. Thread safety: any thread; the picker's
// answer arrives on the main thread and is handed to `hop` (when given) to run the rest elsewhere.
//
//   workspace::choose_folder(workspace::dialog_picker(dialogs, invoke.window(), post_to_pool), reply);
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dialogs.h"
#include "shared/workspace/workspace.h"

namespace workspace {

// Runs a piece of work somewhere else (for example on the blocking pool).
using Hop = std::function<void(std::function<void()>)>;

// A picker that opens `dialogs`' folder picker over `parent` (or on its own). The picker's outcome goes on
// through `hop` when one is given, else on the main thread. `dialogs` must outlive the picker's answer.
FolderPicker dialog_picker(std::shared_ptr<platform::DialogsPlugin> dialogs,
                           std::optional<platform::Window> parent, Hop hop = {});

}  // namespace workspace
