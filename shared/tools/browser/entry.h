// The `browser` tool's entry: reads which action is asked for and for which conversation, answers `tabs` and
// `close` without a tab, and for the 21 page actions makes sure the browser runs, leases the conversation's
// current tab (or opens one), refuses an action the tab cannot take now (it waits on a dialog or file chooser the
// action does not answer, or it vanished since the conversation's last call), runs the action watched for a
// dialog that opens meanwhile, and gives the tab back on every path (an error, the watcher winning, the call
// cancelled). Called by the tool dispatcher; tests call run() with a Browser of their own.
// Thread safety: any number of calls at once, of one conversation or several; the registry locks itself.
//
//   tools::ToolOutcome out = co_await tools::browser::run(browser, json::Value{{"action", "snapshot"}});
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/browser/live_browser.h"
#include "shared/browser/live.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"

namespace tools::browser {

// The action names in the order every message lists them.
inline constexpr std::array<std::string_view, 23> kActions = {
    "navigate",         "navigate_back",    "snapshot",        "click",        "type",          "fill_form",
    "press_key",        "select_option",    "hover",           "drag",         "drop",          "file_upload",
    "wait_for",         "resize",           "tabs",            "handle_dialog", "console_messages",
    "network_requests", "network_request",  "exec_js",         "save_session", "forget_session", "close"};

// The names joined by ", ".
std::string action_list();

// The tool's entry; never fails otherwise than through the outcome.
runtime::Awaitable<ToolOutcome> run(std::shared_ptr<::browser::live::Browser> browser, Args args);

// The conversation key of the arguments: `conversation` as an unsigned 64-bit integer, 0 when absent or
// unreadable (a text, a fraction, a negative number, null).
std::uint64_t read_whose(const json::Value& args);
// The action named by the arguments, trimmed; empty when absent or not a text.
std::string read_which(const json::Value& args);

// True exactly for the actions that answer what a tab waits on: file_upload and handle_dialog.
bool answers_waiting(std::string_view action);

// How messages describe what a tab waits on ("a file chooser", "a confirm dialog saying \"Sure?\""), and the
// action that answers it.
std::string describe_waiting(const ::browser::live::Waiting& waiting);
std::string_view answering_action(const ::browser::live::Waiting& waiting);

}  // namespace tools::browser
