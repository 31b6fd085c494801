// What a backend (gtk, headless) does for the application core. The core applies every policy (capabilities,
// documents, threads) and calls these hooks on the main thread only, except wake(). Backends report back to the
// core (internal/core.h) on the main thread: committed documents, page loads, calls, new-window requests,
// closed windows and chosen menu items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/dialogs.h"

namespace platform {

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once when the application is built, on the main thread.
  virtual kit::Status attach(internal::Core& core) = 0;
  // Runs the event loop until quit_loop().
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Any thread: have the main thread call Core::run_posted() soon.
  virtual void wake() = 0;

  // `url` is absolute (embedded pages already on the asset scheme); `bridge` runs before the init scripts.
  virtual kit::Status create_window(std::uint64_t id, const WindowOptions& options, const std::string& url,
                                    const std::string& bridge) = 0;
  virtual kit::Status show(std::uint64_t id) = 0;
  virtual kit::Status focus(std::uint64_t id) = 0;
  // Destroys the window; the backend then reports Core::window_closed.
  virtual kit::Status close(std::uint64_t id) = 0;
  virtual kit::Status eval(std::uint64_t id, const std::string& script) = 0;
  // `script` is the bridge's delivery of the event; backends that run no pages may record the event instead.
  virtual kit::Status emit(std::uint64_t id, const std::string& event, const Json& payload,
                           const std::string& script) = 0;
  virtual kit::Status set_position(std::uint64_t id, Position outer) = 0;
  virtual kit::Status set_size(std::uint64_t id, Size inner) = 0;
  virtual kit::Status set_window_colour(std::uint64_t id, Colour colour) = 0;
  virtual kit::Status set_webview_colour(std::uint64_t id, Colour colour) = 0;
  virtual kit::Status popup_menu(std::uint64_t id, const Menu& menu) = 0;
  virtual kit::Result<bool> is_minimised(std::uint64_t id) = 0;
  virtual kit::Result<Position> outer_position(std::uint64_t id) = 0;
  virtual kit::Result<Size> inner_size(std::uint64_t id) = 0;
  // `done` must be called exactly once, on the main thread (interrupted when the backend goes away first).
  virtual void pick_folder(std::optional<std::uint64_t> parent, const std::string& title,
                           std::function<void(FolderPick)> done) = 0;

  // Folders the backend fixes itself (tests); none: the application computes them.
  virtual std::optional<std::filesystem::path> resource_dir() const { return std::nullopt; }
  virtual std::optional<std::filesystem::path> app_data_dir() const { return std::nullopt; }
};

}  // namespace platform
