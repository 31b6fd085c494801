// A stand-in for the installed program in the install tests: it builds the application on the headless backend
// with the updater plugin and the given settings, lets the update task (or the page command) download an update,
// then runs the exit step of the self-update: stop the update tasks, take the held update, install it (which
// replaces this very executable and ends the process with code 0) or log why it could not be put in place.
//
//   install_probe ENDPOINT PUBLIC_KEY task       # the update task; ends when it has downloaded or stdin closes
//   install_probe ENDPOINT PUBLIC_KEY command N  # N page checks, one after the other; prints each answer
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/backends/headless.h"
#include "base/kit/files.h"
#include "base/kit/log.h"
#include "base/runtime/runtime.h"
#include "shared/update/update.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 4) return 2;
  kit::ignore_file_size_signal();  // as the program does: a write past the limit fails as a value
  std::string road = argv[3];
  platform::Context context;
  context.config.identifier = "qel-orvane";
  context.config.version = "0.1.0";
  context.config.updater = {argv[1], argv[2]};
  std::shared_ptr<platform::headless::Driver> driver;
  platform::Builder builder;
  builder.plugin(std::make_shared<platform::UpdaterPlugin>());
  auto app = builder.build(context, platform::headless::make(driver));
  if (!app) return 2;
  platform::WindowOptions window;
  window.label = "main";
  window.url = "index.html";
  if (!app->create_window(window)) return 2;
  auto updates = std::make_shared<update::Updates>(runtime::runtime().executor());
  app->manage(updates);

  if (road == "task") {
    runtime::ScopedTimings quick([](runtime::Timings& t) {
      t.update.first_check = 1ms;
      t.update.retry = 1ms;
    });
    updates->start_background_check(*app);
    std::atomic<bool> closed{false};
    std::thread([&closed] {
      char c;
      while (::read(STDIN_FILENO, &c, 1) > 0) {
      }
      closed = true;
    }).detach();
    driver->wait_until([&] { return updates->running() == 0 || closed.load(); }, 60s);
    updates->stop(2s);
  } else {
    int checks = argc > 4 ? std::stoi(argv[4]) : 1;
    for (int i = 0; i < checks; ++i) {
      auto call = std::make_shared<platform::headless::Call>();
      updates->start_check_for_update(*app, platform::Reply("check_for_update", [call](bool ok, const std::string& t) {
                                        call->record(ok, t);
                                      }));
      driver->wait_until([&] { return call->answered(); }, 60s);
      std::printf("answer %s %s\n", call->ok() ? "ok" : "error", call->text().c_str());
    }
    updates->stop(2s);
  }
  driver->pump();
  std::printf("events %zu\n", driver->events("main").size());
  std::fflush(stdout);

  // The exit step.
  if (auto held = updates->take_held()) {
    std::string version = held->update.version;
    if (auto installed = update::install(*app, *held); !installed)
      kit::log("update", "version " + version + " could not be put in place: " + installed.error_text());
  }
  return 0;
}
