// The gtk backend: real windows with GTK 3 and WebKitGTK 4.1. Each window holds one web view; the bridge runs
// over script messages with replies; embedded assets are served on the `qel` scheme; init scripts run at the
// start of top-level documents only; new-window requests are refused and handed to the window's handler.
// The `qel-orvane` executable picks this backend; platform/testing/gtk_window.h drives its windows in tests.
// Thread safety: make() and everything the core calls run on the main thread (the thread that built the
// application).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/backend.h"

namespace platform::gtk {

struct Options {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> app_data_dir;
};

// Makes the backend. Building the application fails when there is no display.
std::unique_ptr<Backend> make(Options options = {});

}  // namespace platform::gtk
