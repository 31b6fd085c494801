// The headless backend: windows without a display, driven by tests. A test loads a page as a given address into
// a window label, invokes commands as that page (or as one of its frames), fires page-load events, answers the
// folder picker, chooses menu items, and reads what was sent to each window (events, scripts) and its state.
// All later logic tests build the application on this backend.
// Thread safety: Driver methods may be called from any thread; they run on the application's main thread
// (directly when called on it). While run() is not running, the test thread is the main thread and pump() or the
// wait helpers run the work other threads posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/backend.h"
#include "platform/dialogs.h"

namespace platform::headless {

// The page's view of one call: its answers (a correct layer gives exactly one).
class Call {
 public:
  bool answered() const;
  int answers() const;
  bool ok() const;                // the first answer was a value
  Json value() const;             // the first answer's value, or its error text as a JSON string
  std::string text() const;       // the first answer's JSON text as the page receives it
  std::string error() const;      // the first answer's error text; empty when it was a value
  void record(bool ok, const std::string& text);

 private:
  mutable std::mutex mu_;
  int answers_ = 0;
  bool ok_ = false;
  std::string text_;
};

// A top-level document in a window.
struct Page {
  std::string label;
  std::string url;    // absolute
  std::string token;  // what the bridge would hold
};

struct Event {
  std::string event;
  Json payload;
};

struct WindowState {
  std::string title;
  std::string url;  // of the current document
  Size inner_size;  // physical pixels (scale 1)
  std::optional<Size> min_inner_size;
  Position position;
  bool visible = false;
  bool focused = false;
  bool minimised = false;
  Colour window_colour;
  Colour webview_colour;
  std::vector<std::string> init_scripts;
};

enum class Question { minimised, position, size };

struct PickerRequest {
  std::optional<std::string> parent;  // the parent window's label
  std::string title;
};

struct Options {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> app_data_dir;
};

class Driver {
 public:
  struct Shared;
  explicit Driver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Commits a new top-level document at `url` (relative: an embedded asset) in the window `label`.
  kit::Result<Page> load(const std::string& label, const std::string& url);
  // The window's current document.
  std::optional<Page> page(const std::string& label);
  void fire_page_load(const std::string& label, PageLoad kind);
  // Invokes `command` as `page` would through the bridge; an outdated page is refused like a frame.
  std::shared_ptr<Call> invoke(const Page& page, const std::string& command, Json args = Json::object());
  // Invokes as a frame of the window's page would (a frame has no call token).
  std::shared_ptr<Call> invoke_from_frame(const std::string& label, const std::string& command,
                                          Json args = Json::object());
  // A page of `label` asks for a new window at `url`.
  void request_new_window(const std::string& label, const std::string& url);
  void choose_menu_item(const std::string& id);
  std::optional<Menu> last_menu(const std::string& label);

  std::vector<Event> events(const std::string& label);
  std::vector<std::string> scripts(const std::string& label);
  std::optional<WindowState> state(const std::string& label);
  void set_minimised(const std::string& label, bool minimised);
  // Makes a question about the window fail (or work again).
  void set_failing(const std::string& label, Question question, bool failing);

  std::vector<PickerRequest> picker_requests();
  // Answers the oldest open folder picker; false when none is open.
  bool answer_folder_picker(FolderPick pick);

  void pump();
  // Pumps until `done` holds or `timeout` passes; answers `done()`.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  template <class T>
  T on_main(std::function<T()> work);
  std::shared_ptr<Shared> shared_;
};

// Makes the backend and its driver.
std::unique_ptr<Backend> make(std::shared_ptr<Driver>& driver, Options options = {});

}  // namespace platform::headless
