// The browser tool's actions, one function each, all run by act() (frame.h) on a leased tab, except tabs(),
// which the entry runs without a tab. Each reads its own record from call.args (records.h) and answers one
// ToolOutcome. Thread safety: each call belongs to one tool call's task.
#pragma once

#include "shared/browser/attach.h"
#include "shared/json/json.h"
#include "shared/runtime/task.h"
#include "shared/tools/browser/frame.h"
#include "shared/tools/outcome.h"

namespace tools::browser {

// navigate.cc
rt::Awaitable<ToolOutcome> navigate(ActionCall& call);
rt::Awaitable<ToolOutcome> navigate_back(ActionCall& call);
rt::Awaitable<ToolOutcome> snapshot(ActionCall& call);
// pointer.cc
rt::Awaitable<ToolOutcome> click(ActionCall& call);
rt::Awaitable<ToolOutcome> hover(ActionCall& call);
rt::Awaitable<ToolOutcome> drag(ActionCall& call);
// drop.cc
rt::Awaitable<ToolOutcome> drop(ActionCall& call);
// typing.cc (the action named "type")
rt::Awaitable<ToolOutcome> type_text(ActionCall& call);
rt::Awaitable<ToolOutcome> press_key(ActionCall& call);
// forms.cc
rt::Awaitable<ToolOutcome> fill_form(ActionCall& call);
rt::Awaitable<ToolOutcome> select_option(ActionCall& call);
// waiting.cc
rt::Awaitable<ToolOutcome> file_upload(ActionCall& call);
rt::Awaitable<ToolOutcome> handle_dialog(ActionCall& call);
rt::Awaitable<ToolOutcome> wait_for(ActionCall& call);
rt::Awaitable<ToolOutcome> resize(ActionCall& call);
// console.cc
rt::Awaitable<ToolOutcome> console_messages(ActionCall& call);
rt::Awaitable<ToolOutcome> network_requests(ActionCall& call);
rt::Awaitable<ToolOutcome> network_request(ActionCall& call);
// scripts.cc
rt::Awaitable<ToolOutcome> exec_js(ActionCall& call);
rt::Awaitable<ToolOutcome> save_session(ActionCall& call);
rt::Awaitable<ToolOutcome> forget_session(ActionCall& call);

// tabs.cc: the `tabs` action, run by the entry before any tab is leased.
rt::Awaitable<ToolOutcome> tabs(live::Browser& browser, json::Value args);

}  // namespace tools::browser
