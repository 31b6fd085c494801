// The program's start and end: the application object with its hooks and plugins, the context built on a
// thread of its own, the setup hook and the exit sequence. main() calls start(); tests call the same pieces
// with their own Services (recorders, folders) on the headless backend.
// Thread safety: start() runs on the main thread; the hooks run where the framework calls them.
//
// Start, in order: TLS provider; builder (page-load hook, invoke handler, menu-event hook, window-closed hook,
// plugins updater, store, dialogs, setup hook); context on an 8 MiB thread (failure: one line on standard error,
// code 101); build (failure: "the shell could not start: {}", 101); run with on_exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/gateway/record.h"
#include "handshake/identity.h"
#include "platform/app.h"
#include "platform/backend.h"
#include "shared/link/link.h"
#include "shared/remote/state.h"
#include "shared/update/update.h"

namespace shell {

// What start-up and exit call outside this module; each defaults to the real one.
struct Services {
  std::function<void(const platform::App&)> start_update_task;
  std::function<kit::Result<std::filesystem::path>()> locate_state_dir;
  std::function<kit::Result<handshake::Identity>(const std::filesystem::path&)> load_identity;
  std::function<std::string()> host_name;
  std::function<bool(const std::shared_ptr<remote::RemoteState>&)> spawn_relay;
  // Creates the browser's Supervisor, hands it to the application and starts its install task.
  std::function<void(platform::App&, const std::filesystem::path&)> start_browser_install;
  // Opens the link's websockets; empty: the real websocket client.
  gateway_link::Connector link_connector;
  // Starts the gateway thread (a plain, detached thread in the program); an error when it cannot be started.
  std::function<kit::Status(platform::App, platform::Window, std::filesystem::path)> start_gateway_thread;
  // Stops the browser the managed Supervisor keeps, and its install task; nothing when there is none.
  std::function<void(platform::App&)> shutdown_browser;
  std::function<void(const platform::App&, const std::filesystem::path&, const gateway::Running&)> stop_gateway;
  // Stops the update tasks and takes the held update out of the application's update::Updates.
  std::function<std::optional<update::HeldUpdate>(const platform::App&)> take_update;
  std::function<kit::Status(const platform::App&, const update::HeldUpdate&)> install_update;
};

Services default_services();

// The computer name phones see: trimmed, "Qel Orvane" when empty, at most 100 characters.
std::string phone_facing_name(std::string_view host_name);

// The setup hook's steps, in order; an error ends the program.
kit::Status setup(platform::App& app, const Services& services);

// The run-event handler: on the exit event only, has the gateway's bring-up give up, stops the browser, the
// recorded gateway (and forgets its record), then installs a held update.
void on_exit(platform::App& app, platform::RunEvent event, const Services& services);

// The page-load hook: a finished load starts the first-frame watchdog on a thread of its own, and the waiting
// page gets the last progress and failure again; a chat page that failed to load ends the start with
// "This window could not be opened: {address} did not load" on the waiting page.
void on_page_load(platform::App& app, const platform::Window& window, platform::PageLoad load);

// The window-closed hook: a chat window closed before its hand-over began (the person closed it while its page
// was still loading) starts its hand-over all the same, so that the waiting window still closes when its turn
// comes and the program then ends, as it does when its last window is closed. Other windows: nothing.
void on_window_closed(platform::App& app, const platform::Window& window);

// The builder with the hooks and the three plugins in their order.
platform::Builder assemble(std::shared_ptr<const Services> services);

struct StartOptions {
  std::function<kit::Result<platform::Context>()> build_context;
  std::function<std::unique_ptr<platform::Backend>()> make_backend;
  std::shared_ptr<const Services> services;
};

// Runs the program; answers the process's exit code. First ignores SIGXFSZ for the whole process, so that a
// write past the file-size limit fails as a value instead of ending the program.
int start(StartOptions options);

}  // namespace shell
