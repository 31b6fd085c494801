// The page's 22 commands: the invoke handler that the framework hands every call that passed the capability
// check, and the bodies that belong to no other module. Installed on the application object at start.
// Thread safety: called on the main thread; `check_for_update` and `choose_folder` answer later, from elsewhere.
//
// Permission sets (capabilities.json): allow-machine, allow-remote, allow-screens; the embedded waiting page may
// call only allow-screens, the gateway's pages all 22.
#pragma once

#include <array>
#include <string_view>

#include "platform/app.h"

namespace shell {

inline constexpr std::array<std::string_view, 22> kCommands = {
    "link_start",         "link_stop",         "link_up",           "link_device",     "painted",
    "waiting_finished",   "remember_appearance", "chosen_appearance", "show_context_menu", "check_for_update",
    "machine_environment", "choose_folder",     "chosen_folder",     "forget_folder",   "remote_credential",
    "remote_signed_out",  "remote_status",     "remote_pair_start", "remote_pair_pin", "remote_pair_cancel",
    "remote_phones",      "remote_phone_remove"};

// Runs the command `call` names (exact, case-sensitive) and answers it, now or later; false for any other name
// (the call is left unanswered for the framework's not-found error).
bool invoke_handler(platform::Invoke& call);

}  // namespace shell
