// Test helpers for the gtk backend's real windows: spin the main loop, load and script pages, press menu items,
// read pixels of a snapshot. Callers: the gtk window tests, the gtk page driver and the shell's window tests.
// Thread safety: main thread only (the thread that built the application).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/app.h"

namespace platform::gtk {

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
// Asks the window to close as a click on its close button does (the delete request a window manager sends); it
// closes once the main loop has turned. False when there is no such window.
bool request_close(const Window& window);
// A pixel as red, green, blue, alpha.
struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
};
// Takes a snapshot of the visible web view, saves it as a PNG at `png` and answers the pixel at (x, y).
kit::Result<Pixel> snapshot(const Window& window, const std::filesystem::path& png, int x, int y,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
}  // namespace testing

}  // namespace platform::gtk
