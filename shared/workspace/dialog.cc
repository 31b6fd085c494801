#include "shared/workspace/dialog.h"

#include <string>
#include <utility>

namespace workspace {
namespace {

Picked from_dialog(const platform::FolderPick& pick) {
  switch (pick.outcome) {
    case platform::FolderPick::Outcome::picked:
      return {Picked::Kind::folder, pick.folder, ""};
    case platform::FolderPick::Outcome::cancelled:
      return {Picked::Kind::cancelled, {}, ""};
    case platform::FolderPick::Outcome::failed:
      return {Picked::Kind::not_local, {}, pick.error};
    case platform::FolderPick::Outcome::interrupted:
      break;
  }
  return {Picked::Kind::interrupted, {}, ""};
}

}  // namespace

FolderPicker dialog_picker(std::shared_ptr<platform::DialogsPlugin> dialogs,
                           std::optional<platform::Window> parent, Hop hop) {
  return [dialogs = std::move(dialogs), parent = std::move(parent), hop = std::move(hop)](
             std::string_view title, std::function<void(Picked)> done) {
    dialogs->pick_folder(parent, std::string(title),
                         [done = std::move(done), hop](platform::FolderPick pick) mutable {
                           Picked picked = from_dialog(pick);
                           if (!hop) return done(std::move(picked));
                           hop([done = std::move(done), picked = std::move(picked)] { done(picked); });
                         });
  };
}

}  // namespace workspace
