// The application layer: a builder with the hooks and plugins, the application handle (managed state, events to
// every web view, windows, run-time grants, folders, work posted to the main thread) and the page's calls.
// The shell builds one App at start; backends (gtk, headless) carry it out. Pages reach it only through the
// bridge `window.__qelBridge` (invoke, listen), and every call is checked against the capabilities first.
// Thread safety: App, Window and Reply may be used from any thread; window operations made off the main thread
// are posted to it (questions wait for the answer). Hooks and commands run on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/capability.h"
#include "platform/context.h"
#include "base/kit/result.h"

namespace platform {

using Json = nlohmann::json;

namespace internal {
class Core;
}
class Backend;
class App;

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};
struct Position {
  int x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
struct Size {
  int width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A failed load (the page's address did not answer, say) is reported as failed before it is reported as
// finished; a load that another replaced is not a failure.
enum class PageLoad { started, finished, failed };
enum class RunEvent { ready, exit_requested, exit };

// A menu entry: one of the predefined edit items (their labels and actions are the layer's, acting on the
// focused element of the page) or an item of the program's own, reported to the menu-event hook by its id.
struct MenuItem {
  enum class Kind { copy, cut, paste, select_all, separator, item };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // "CmdOrCtrl+R"; shown beside the text

  static MenuItem predefined(Kind kind) { return MenuItem{kind, {}, {}, true, {}}; }
  static MenuItem custom(std::string id, std::string text, bool enabled, std::string accelerator) {
    return MenuItem{Kind::item, std::move(id), std::move(text), enabled, std::move(accelerator)};
  }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
using Menu = std::vector<MenuItem>;

// Called with the address a page asked to open in a new window. The request itself is always refused: the layer
// opens no web view for it.
using NewWindowHandler = std::function<void(const std::string& url)>;

struct WindowOptions {
  std::string label;
  std::string url;  // relative: an embedded asset with its query ("index.html?x=1"); or an absolute address
  std::string title;
  Size inner_size{800, 600};  // logical pixels
  std::optional<Size> min_inner_size;
  bool visible = true;
  std::optional<Colour> window_colour;
  std::optional<Colour> webview_colour;
  std::vector<std::string> init_scripts;  // run at the start of every top-level document, never in frames
  NewWindowHandler on_new_window;
};

// A handle on one window; cheap to copy. Operations on a closed window fail with "the window {label} is closed".
// Actions made off the main thread are posted and not waited for; questions wait for the main thread's answer
// and fail when the event loop has ended.
class Window {
 public:
  const std::string& label() const { return label_; }
  std::uint64_t id() const { return id_; }

  kit::Status show() const;
  kit::Status focus() const;
  kit::Status close() const;
  kit::Status eval(std::string script) const;  // runs in the top-level document; the result is not waited for
  kit::Status set_position(Position outer) const;    // physical pixels
  kit::Status set_size(Size inner) const;            // physical pixels
  kit::Status set_window_colour(Colour colour) const;
  kit::Status set_webview_colour(Colour colour) const;
  kit::Status popup_menu(Menu menu) const;           // at the pointer; choices reach the menu-event hook
  kit::Result<bool> is_minimised() const;
  kit::Result<Position> outer_position() const;      // top-left of the frame, physical pixels
  kit::Result<Size> inner_size() const;              // client area, physical pixels

 private:
  friend class internal::Core;
  Window(std::weak_ptr<internal::Core> core, std::uint64_t id, std::string label)
      : core_(std::move(core)), id_(id), label_(std::move(label)) {}
  std::weak_ptr<internal::Core> core_;
  std::uint64_t id_ = 0;
  std::string label_;
};

struct WindowSnapshot {
  Window window;
  Colour window_colour;
  Colour webview_colour;
};

// The single-use answer to one call. Answering twice keeps the first answer; a Reply dropped without an answer
// answers "command {name} ended without an answer", so every call is answered exactly once. Usable from any
// thread; move it into a task to answer later. Answers travel to the page as written JSON text, so a record
// written with its members in a declared order (json::ObjectWriter) reaches the page in that order.
class Reply {
 public:
  // ok: `text` is the result's JSON text; otherwise it is the error text as a JSON string literal.
  using Sink = std::function<void(bool ok, const std::string& text)>;
  Reply() = default;
  Reply(std::string command, Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const Json& value);
  // Answers with JSON text that is already written (one complete value); it reaches the page unchanged.
  void resolve_text(std::string json_text);
  void reject(std::string text);
  bool answered() const { return !sink_; }

 private:
  std::string command_;
  Sink sink_;
};

// One call from a page, as the invoke handler and plugins receive it.
class Invoke {
 public:
  Invoke(App& app, Window window, std::string command, Json args, Reply reply);

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const Window& window() const { return window_; }
  App& app() const { return *app_; }

  // The argument `key`: an error naming the command and the key when it is missing or the arguments are not
  // an object.
  kit::Result<Json> arg(std::string_view key) const;
  // The argument `key` when present and not null.
  std::optional<Json> optional_arg(std::string_view key) const;
  // A required text argument.
  kit::Result<std::string> text_arg(std::string_view key) const;
  // The error text for an argument of the wrong kind: "command {c}: the argument `{key}` must be {what}".
  std::string arg_error(std::string_view key, std::string_view what) const;
  // The managed state of type T, or an error naming `name` and the command.
  template <class T>
  kit::Result<std::shared_ptr<T>> state(std::string_view name) const;

  void resolve(const Json& value) { reply_.resolve(value); }
  void resolve_text(std::string json_text) { reply_.resolve_text(std::move(json_text)); }
  void reject(std::string text) { reply_.reject(std::move(text)); }
  Reply take_reply() { return std::move(reply_); }
  bool answered() const { return reply_.answered(); }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  App* app_;
  Window window_;
  std::string command_;
  Json args_;
  Reply reply_;
};

// A plugin: permission sets of its own, commands that those sets list, and a start-up step run at build time in
// registration order.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::vector<PermissionSet> permission_sets() const { return {}; }
  virtual kit::Status init(App&) { return {}; }
  // Runs one of this plugin's commands; an unanswered call is answered as dropped.
  virtual void invoke(Invoke&) {}
};

using PageLoadHook = std::function<void(App&, const Window&, PageLoad)>;
using InvokeHandler = std::function<bool(Invoke&)>;  // false: not handled (answered "command {c} not found")
using MenuHook = std::function<void(App&, const std::string& id)>;
using SetupHook = std::function<kit::Status(App&)>;
using RunHook = std::function<void(App&, RunEvent)>;
// `window` is closed already: its operations fail; its label and id still name it.
using WindowClosedHook = std::function<void(App&, const Window& window)>;

// The application handle; cheap to copy, valid for the life of the application.
class App {
 public:
  const Context& context() const;
  const Config& config() const { return context().config; }

  // Hands a state to commands; one per type. False when a state of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_state(typeid(T), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  kit::Result<Window> create_window(WindowOptions options) const;
  std::optional<Window> window(std::string_view label) const;
  // The open windows, with their current window and web-view colours.
  std::vector<WindowSnapshot> windows() const;
  // Sends an event to the top-level document of every window.
  kit::Status emit(std::string_view event, Json payload) const;
  // Adds a capability at run time.
  kit::Status grant(Capability capability) const;
  const Capabilities& capabilities() const;

  // `resources/` beside the executable (or the backend's override); an error when it is not a folder.
  kit::Result<std::filesystem::path> resource_dir() const;
  // $XDG_CONFIG_HOME (else $HOME/.config) joined with the identifier (or the backend's override).
  kit::Result<std::filesystem::path> app_data_dir() const;

  // Runs `work` on the main thread soon. False when the event loop has ended (the work is dropped).
  bool dispatch(std::function<void()> work) const;
  bool on_main_thread() const;
  // Ends the event loop; run() then delivers the exit event and returns `code`.
  void exit(int code) const;

  template <class P>
  std::shared_ptr<P> plugin() const {
    for (auto& p : plugins())
      if (auto cast = std::dynamic_pointer_cast<P>(p)) return cast;
    return nullptr;
  }

  // Runs the event loop on this thread: setup at the first ready, then `hook` for every run event. When the loop
  // has ended the windows are closed, then the exit event is delivered. Answers the exit code (101 when setup
  // failed).
  int run(RunHook hook);

 private:
  friend class Builder;
  friend class internal::Core;
  friend class Invoke;
  friend class DialogsPlugin;
  explicit App(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}
  bool manage_state(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> find_state(std::type_index type) const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const;
  std::shared_ptr<internal::Core> core_;
};

class Builder {
 public:
  Builder& on_page_load(PageLoadHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_menu_event(MenuHook hook);
  // Called on the main thread for every window that closed while the event loop runs and no exit was asked,
  // whoever closed it (the person, the program); not for the last window, whose close asks the exit, nor for the
  // windows that close with the exit.
  Builder& on_window_closed(WindowClosedHook hook);
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  // Registers the permission sets, the compiled-in grants and runs the plugins' init in order. The setup hook
  // does not run here: it runs when run() reports ready.
  kit::Result<App> build(Context context, std::unique_ptr<Backend> backend);

 private:
  PageLoadHook page_load_;
  InvokeHandler invoke_;
  MenuHook menu_;
  WindowClosedHook window_closed_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
};

template <class T>
kit::Result<std::shared_ptr<T>> Invoke::state(std::string_view name) const {
  if (auto s = find_state(typeid(T))) return std::static_pointer_cast<T>(s);
  return kit::error("command " + command_ + " needs the state `" + std::string(name) +
                    "`, which this application does not manage");
}

}  // namespace platform
