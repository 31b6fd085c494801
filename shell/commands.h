// The page's 22 commands: the invoke handler that the framework hands every call that passed the capability
// check, and the bodies that belong to no other module. Installed on the application object at start.
// Thread safety: called on the main thread; `check_for_update` and `choose_folder` answer later, from elsewhere.
//
// Permission sets (capabilities.json): allow-machine, allow-remote, allow-screens; the embedded waiting page may
// call only allow-screens, the gateway's pages all 22.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "shared/remote/state.h"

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

// The record answers, compact, with their members in this order:
// {"registered","phones"} of `remote_status`;
std::string summary_text(const remote::Summary& summary);
// {"code","svg","seconds"} of `remote_pair_start`;
std::string pairing_code_text(const remote::PairingCodeAnswer& answer);
// one {"identity","name","platform","paired_at","last_seen","connected" (only when true)} per phone of
// `remote_phones`, in the list's order.
std::string phones_text(const std::vector<remote::PhoneRecord>& phones);

}  // namespace shell
