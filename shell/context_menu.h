// The pages' native context menu: the edit items that fit where the pointer is, and Reload, popped up at the
// pointer in the calling window; and the application's menu-event handler, which reloads every page on "reload".
// Called by the `show_context_menu` command and the framework's menu-event hook, on the main thread.
#pragma once

#include <string>

#include "platform/app.h"

namespace context_menu {

// The command's argument `at`: whether the element under the pointer is editable and whether text is selected.
struct Where {
  bool editable = false;
  bool selection = false;
};

// Reads `at` from an object {editable, selection} (absent keys false, other keys ignored) or an array of at most
// two booleans in that order. Anything else, or a non-boolean field, is refused with the framework's argument error.
kit::Result<Where> read_where(const platform::Invoke& call);

// Copy (selection), Cut (selection and editable), Paste and Select All (editable), a separator when any of
// those was added, then Reload ("reload", "Reload", Ctrl+R).
platform::Menu build_menu(Where where);

// The `show_context_menu` body: answers null once the menu was popped up, or the failure's text.
void show_context_menu(platform::Invoke& call);

// Reloads the page of every window when `id` is exactly "reload"; any other id does nothing.
void on_menu_event_reload(platform::App& app, const std::string& id);

}  // namespace context_menu
