// The page's 22 commands: the invoke handler that the framework hands every call that passed the capability
// check, and the bodies that belong to no other module. Installed on the application object at start.
// Thread safety: called on the main thread; `check_for_update` and `choose_folder` answer later, from elsewhere.
//
// Permission sets (capabilities.json): allow-machine, allow-remote, allow-screens; the embedded waiting page may
// call only allow-screens, the gateway's pages all 22.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "shared/remote/state.h"

namespace shell {

// One page command's body: answers `call`, now or later.
using Command = void (*)(platform::Invoke& call);

// The page's commands by name: the one table the invoke handler runs.
const std::map<std::string_view, Command>& command_table();

// Runs the command of the table that `call` names (exact, case-sensitive); false for any other name (the call is
// left unanswered for the framework's not-found error).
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
