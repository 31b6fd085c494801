#include "platform/internal/core.h"

#include <unistd.h>

#include <cstdlib>

#include "base/kit/log.h"
#include "base/kit/random.h"

namespace platform::internal {
namespace {

void log_line(const std::string& text) { kit::log("platform", text); }

// A fresh page token; empty when the system's randomness fails, and an empty token lets no call through.
std::string new_token() {
  auto token = kit::random_token();
  if (token) return *token;
  log_line("no page token could be drawn: " + token.error_text());
  return {};
}

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The layer's own permission sets.
std::vector<PermissionSet> core_sets() {
  return {
      PermissionSet{"core:event:default", {"event.listen"}, {}},
      PermissionSet{"core:default", {}, {"core:event:default"}},
  };
}

}  // namespace

Core::Core(Context context, std::unique_ptr<Backend> backend, Hooks hooks,
           std::vector<std::shared_ptr<Plugin>> plugins)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      hooks_(std::move(hooks)),
      plugins_(std::move(plugins)),
      main_thread_(std::this_thread::get_id()) {}

Core::~Core() { end_queue(); }

void Core::end_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mu_);
    loop_ended_ = true;
    dropped.swap(queue_);
  }
}

kit::Status Core::build() {
  for (auto& set : core_sets())
    if (auto s = capabilities_.add_set(std::move(set)); !s) return s;
  for (auto& plugin : plugins_)
    for (auto& set : plugin->permission_sets())
      if (auto s = capabilities_.add_set(std::move(set)); !s) return s;
  for (const auto& set : context_.permission_sets)
    if (auto s = capabilities_.add_set(set); !s) return s;
  for (const auto& capability : context_.capabilities)
    if (auto s = capabilities_.grant(capability); !s) return s;
  if (auto s = backend_->attach(*this); !s) return s;
  App handle = app();
  for (auto& plugin : plugins_)
    if (auto s = plugin->init(handle); !s)
      return kit::error("the " + std::string(plugin->name()) + " plugin could not start: " + s.error_text());
  return {};
}

int Core::run(RunHook hook) {
  main_thread_ = std::this_thread::get_id();
  run_hook_ = std::move(hook);
  running_ = true;
  post([this] {
    App handle = app();
    if (hooks_.setup) {
      if (auto s = hooks_.setup(handle); !s) {
        // Like a crash of the start-up: the program ends here and no exit steps run.
        log_line("the setup hook failed: " + s.error_text());
        setup_failed_ = true;
        exit(101);
        return;
      }
    }
    if (run_hook_ && !exiting_) run_hook_(handle, RunEvent::ready);
  });
  if (!exiting_) backend_->run_loop();
  running_ = false;
  auto close_windows = [this] {
    std::vector<std::uint64_t> open;
    {
      std::lock_guard lock(windows_mu_);
      for (auto& [id, record] : windows_) open.push_back(id);
    }
    for (auto id : open) (void)backend_->close(id);
  };
  // The windows go before the exit event: its steps may wait (for the gateway to stop, say) with no event loop
  // to answer a window left on the screen. So does the main thread's queue: work posted from now on would never
  // run, and a thread waiting for its answer is told so at once instead of after the exit steps.
  close_windows();
  end_queue();
  exit_event();
  close_windows();  // any the exit steps opened
  return exit_code_;
}

void Core::exit_event() {
  if (exit_event_delivered_) return;
  exit_event_delivered_ = true;
  App handle = app();
  if (run_hook_ && !setup_failed_) run_hook_(handle, RunEvent::exit);
}

bool Core::post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_mu_);
    if (loop_ended_) return false;
    queue_.push_back(std::move(work));
  }
  backend_->wake();
  return true;
}

void Core::run_posted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void Core::exit(int code) {
  if (!on_main()) {
    post([this, code] { exit(code); });
    return;
  }
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  App handle = app();
  if (run_hook_ && !setup_failed_) run_hook_(handle, RunEvent::exit_requested);
  backend_->quit_loop();
}

int Core::end_without_backend(int code) {
  // First, as at the end of run(): a thread waiting for the main thread's answer is told now that none will come,
  // not after the exit steps, which may wait for that very thread.
  end_queue();
  if (!exiting_) {
    exiting_ = true;
    exit_code_ = code;
    App handle = app();
    if (run_hook_ && !setup_failed_) run_hook_(handle, RunEvent::exit_requested);
  }
  // Whether the loop still runs or has just ended (the break met while the windows close), the exit event comes
  // unless it already came.
  exit_event();
  return exit_code_;
}

bool Core::closed(std::uint64_t id) {
  std::lock_guard lock(windows_mu_);
  return !windows_.contains(id);
}

kit::Status Core::act(const Window& window, std::function<kit::Status(Backend&)> action) {
  const std::uint64_t id = window.id();
  if (closed(id)) return kit::error("the window " + window.label() + " is closed");
  if (on_main()) return action(*backend_);
  bool posted = post([this, id, action = std::move(action)] {
    if (!closed(id)) (void)action(*backend_);
  });
  if (!posted) return kit::error("the event loop has ended");
  return {};
}

std::string Core::resolve_url(std::string_view url) {
  auto colon = url.find(':');
  auto slash = url.find('/');
  bool absolute = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
  if (absolute) return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(url);
}

kit::Result<Window> Core::create_window(WindowOptions options) {
  if (!on_main()) {
    auto answer = call_on_main([this, options = std::move(options)]() mutable {
      return create_window(std::move(options));
    });
    if (!answer) return kit::error("the event loop has ended");
    return std::move(*answer);
  }
  if (options.label.empty()) return kit::error("a window needs a label");
  if (window(options.label)) return kit::error("a window labelled " + options.label + " is already open");
  std::uint64_t id;
  WindowRecord record;
  record.label = options.label;
  record.window_colour = options.window_colour.value_or(Colour{255, 255, 255, 255});
  record.webview_colour = options.webview_colour.value_or(Colour{255, 255, 255, 255});
  record.on_new_window = options.on_new_window;
  {
    std::lock_guard lock(windows_mu_);
    id = next_id_++;
    windows_.emplace(id, record);
  }
  if (auto s = backend_->create_window(id, options, resolve_url(options.url), bridge_script()); !s) {
    std::lock_guard lock(windows_mu_);
    windows_.erase(id);
    return s.error();
  }
  return Window(weak_from_this(), id, options.label);
}

std::optional<Window> Core::window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (auto& [id, record] : windows_)
    if (record.label == label) return Window(weak_from_this(), id, record.label);
  return std::nullopt;
}

std::optional<Window> Core::window_by_id(std::uint64_t id) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return std::nullopt;
  return Window(weak_from_this(), id, it->second.label);
}

std::vector<WindowSnapshot> Core::windows() {
  std::lock_guard lock(windows_mu_);
  std::vector<WindowSnapshot> out;
  for (auto& [id, record] : windows_)
    out.push_back(WindowSnapshot{Window(weak_from_this(), id, record.label), record.window_colour,
                                 record.webview_colour});
  return out;
}

void Core::set_colour(std::uint64_t id, bool webview, Colour colour) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  (webview ? it->second.webview_colour : it->second.window_colour) = colour;
}

kit::Status Core::emit(std::string_view event, Json payload) {
  if (!on_main()) {
    if (!post([this, event = std::string(event), payload = std::move(payload)]() mutable {
          (void)emit(event, std::move(payload));
        }))
      return kit::error("the event loop has ended");
    return {};
  }
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [id, record] : windows_) ids.push_back(id);
  }
  const std::string script = event_script(event, payload);
  const std::string name(event);
  for (auto id : ids) (void)backend_->emit(id, name, payload, script);
  return {};
}

std::string Core::document_committed(std::uint64_t id, const std::string& url) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return {};
  it->second.token = new_token();
  it->second.page_url = url;
  return it->second.token;
}

std::string Core::current_token(std::uint64_t id) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(id);
  return it == windows_.end() ? std::string() : it->second.token;
}

void Core::page_load(std::uint64_t id, PageLoad kind) {
  auto w = window_by_id(id);
  if (!w || !hooks_.page_load) return;
  App handle = app();
  hooks_.page_load(handle, *w, kind);
}

void Core::call(std::uint64_t id, const std::string& token, const std::string& command, Json args,
                Reply::Sink sink) {
  Reply reply(command, std::move(sink));
  std::string label, page_url;
  bool current = false;
  {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(id);
    if (it != windows_.end()) {
      label = it->second.label;
      page_url = it->second.page_url;
      current = !token.empty() && same_token(token, it->second.token);
    }
  }
  if (label.empty()) return reply.reject("command " + command + " came from a window that is closed");
  if (!current)
    return reply.reject("command " + command +
                        " was refused: only a window's own top-level page may call commands, not its frames");
  if (!capabilities_.is_command(command)) return reply.reject("command " + command + " not found");
  if (!capabilities_.allows(label, page_url, command))
    return reply.reject("command " + command + " is not allowed for window " + label + " and this page");
  App handle = app();
  Invoke invoke(handle, Window(weak_from_this(), id, label), command, std::move(args), std::move(reply));
  if (command == "event.listen") {
    auto event = invoke.text_arg("event");
    if (!event) return invoke.reject(event.error_text());
    return invoke.resolve(nullptr);
  }
  for (auto& plugin : plugins_)
    for (const auto& set : plugin->permission_sets())
      for (const auto& name : set.commands)
        if (name == command) return plugin->invoke(invoke);
  bool handled = hooks_.invoke ? hooks_.invoke(invoke) : false;
  if (!handled && !invoke.answered()) invoke.reject("command " + command + " not found");
}

void Core::new_window_request(std::uint64_t id, const std::string& url) {
  NewWindowHandler handler;
  {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(id);
    if (it != windows_.end()) handler = it->second.on_new_window;
  }
  if (handler) handler(url);
}

void Core::window_closed(std::uint64_t id) {
  bool last;
  std::string label;
  {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    label = std::move(it->second.label);
    windows_.erase(it);
    last = windows_.empty();
  }
  if (!running_ || exiting_) return;
  if (last) {
    exit(0);
    return;
  }
  if (!hooks_.window_closed) return;
  App handle = app();
  hooks_.window_closed(handle, Window(weak_from_this(), id, label));
}

void Core::menu_chosen(const std::string& item_id) {
  if (!hooks_.menu) return;
  App handle = app();
  hooks_.menu(handle, item_id);
}

bool Core::manage(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mu_);
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> Core::state(std::type_index type) {
  std::lock_guard lock(states_mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

kit::Result<std::filesystem::path> Core::resource_dir() const {
  if (auto fixed = backend_->resource_dir()) return *fixed;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kit::error("the program's own path is unknown: " + ec.message());
  auto dir = exe.parent_path() / "resources";
  if (!std::filesystem::is_directory(dir, ec)) return kit::error("there is no folder " + dir.string());
  return dir;
}

kit::Result<std::filesystem::path> Core::app_data_dir() const {
  if (auto fixed = backend_->app_data_dir()) return *fixed;
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return kit::error("the application's data folder is unknown: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return base / context_.config.identifier;
}

}  // namespace platform::internal
