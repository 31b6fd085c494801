// The gtk backend: real windows with GTK 3 and WebKitGTK 4.1. Each window holds one web view; the bridge runs
// over script messages with replies; embedded assets are served on the `qel` scheme; init scripts run at the
// start of top-level documents only; new-window requests are refused and handed to the window's handler.
// The `qel-orvane` executable picks this backend. Thread safety: make() and everything the core calls run on
// the main thread (the thread that built the application); `testing` helpers too.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// Helpers for tests that drive real windows.
namespace testing {
// Runs the GTK main loop until `done` holds or `timeout` passes; answers `done()`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Loads `url` (relative: an embedded asset) as a new top-level document of the window.
kit::Status navigate(const Window& window, const std::string& url);
// True when the window's current document is `url` (relative: an embedded asset) and has finished loading.
bool loaded(const Window& window, const std::string& url);
// Runs `body` as an async function in the window's top-level document; answers its result as text.
kit::Result<std::string> run_script(const Window& window, const std::string& body,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Activates the item of the menu popped up last whose id is `id` (or, for a predefined item, whose label is
// `id`: "Copy", "Cut", "Paste", "Select All"), as a click would; false when there is none.
bool activate_menu_item(const std::string& id);
// True while the menu popped up last is on the screen.
bool menu_shown();
// A pixel as red, green, blue, alpha.
struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
};
// Takes a snapshot of the visible web view, saves it as a PNG at `png` and answers the pixel at (x, y).
kit::Result<Pixel> snapshot(const Window& window, const std::filesystem::path& png, int x, int y,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
}  // namespace testing

}  // namespace platform::gtk
