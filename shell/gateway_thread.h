// The gateway thread: joins or starts the local gateway while the waiting window shows the progress, then
// publishes the gateway origin, grants the gateway's pages and opens the chat window. Setup starts it on a
// plain thread of its own and does not wait for it.
//
// Why a thread and not a runtime task: the bring-up (gateway::start_or_join) is a chain of blocking steps, the
// data folder and its start lock, reading the running record and the log, starting the process and probing its
// health over a blocking socket, with pauses between passes, for up to the answer wait. As a task it would hold a
// runtime worker (or a blocking-pool slot) for that whole time, and making each step asynchronous would change
// the bring-up's own code for no gain: nothing waits for it, and it ends once the chat window is open or the
// start failed.
#pragma once

#include <filesystem>
#include <string>

#include "platform/app.h"

namespace shell {

// The run-time grant that lets the gateway's pages (chat and console) in both windows call the page commands.
platform::Capability gateway_page_capability(const std::string& origin);

// The thread's body; blocks until the chat window is open or the start failed.
void gateway_thread(platform::App app, platform::Window main_window, std::filesystem::path resource_dir);

}  // namespace shell
