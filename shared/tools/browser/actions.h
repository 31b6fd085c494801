// The browser tool's actions, one function each, all run by act() (frame.h) on a leased tab, except tabs(),
// which the entry runs without a tab. Each reads its own record from call.args (records.h) and answers one
// ToolOutcome. Thread safety: each call belongs to one tool call's task.
#pragma once

#include "shared/browser/live_browser.h"
#include "base/json/json.h"
#include "base/runtime/task.h"
#include "shared/tools/browser/frame.h"
#include "shared/tools/outcome.h"

namespace tools::browser {

// navigate.cc
runtime::Awaitable<ToolOutcome> navigate(ActionCall& call);
runtime::Awaitable<ToolOutcome> navigate_back(ActionCall& call);
runtime::Awaitable<ToolOutcome> snapshot(ActionCall& call);
// pointer.cc
runtime::Awaitable<ToolOutcome> click(ActionCall& call);
runtime::Awaitable<ToolOutcome> hover(ActionCall& call);
runtime::Awaitable<ToolOutcome> drag(ActionCall& call);
// drop.cc
runtime::Awaitable<ToolOutcome> drop(ActionCall& call);
// typing.cc (the action named "type")
runtime::Awaitable<ToolOutcome> type_text(ActionCall& call);
runtime::Awaitable<ToolOutcome> press_key(ActionCall& call);
// forms.cc
runtime::Awaitable<ToolOutcome> fill_form(ActionCall& call);
runtime::Awaitable<ToolOutcome> select_option(ActionCall& call);
// waiting.cc
runtime::Awaitable<ToolOutcome> file_upload(ActionCall& call);
runtime::Awaitable<ToolOutcome> handle_dialog(ActionCall& call);
runtime::Awaitable<ToolOutcome> wait_for(ActionCall& call);
runtime::Awaitable<ToolOutcome> resize(ActionCall& call);
// console.cc
runtime::Awaitable<ToolOutcome> console_messages(ActionCall& call);
runtime::Awaitable<ToolOutcome> network_requests(ActionCall& call);
runtime::Awaitable<ToolOutcome> network_request(ActionCall& call);
// scripts.cc
runtime::Awaitable<ToolOutcome> exec_js(ActionCall& call);
runtime::Awaitable<ToolOutcome> save_session(ActionCall& call);
runtime::Awaitable<ToolOutcome> forget_session(ActionCall& call);

// tabs.cc: the `tabs` action, run by the entry before any tab is leased.
runtime::Awaitable<ToolOutcome> tabs(::browser::live::Browser& browser, json::Value args);

}  // namespace tools::browser
