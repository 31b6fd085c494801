// The gateway thread: joins or starts the local gateway while the waiting window shows the progress, then
// publishes the gateway origin, grants the gateway's pages and opens the chat window. Setup starts it on a
// plain thread of its own and does not wait for it.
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
