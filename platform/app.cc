#include "platform/app.h"

#include "platform/internal/core.h"

namespace platform {

using internal::Core;

// ---- Window

namespace {
kit::Status gone(const std::string& label) { return kit::error("the window " + label + " is closed"); }
}  // namespace

#define QEL_WINDOW_ACTION(call)                          \
  auto core = core_.lock();                              \
  if (!core) return gone(label_);                        \
  return core->act(*this, [=, *this](Backend& backend) { return call; })

kit::Status Window::show() const { QEL_WINDOW_ACTION(backend.show(id_)); }
kit::Status Window::focus() const { QEL_WINDOW_ACTION(backend.focus(id_)); }
kit::Status Window::close() const { QEL_WINDOW_ACTION(backend.close(id_)); }
kit::Status Window::eval(std::string script) const { QEL_WINDOW_ACTION(backend.eval(id_, script)); }
kit::Status Window::set_position(Position outer) const { QEL_WINDOW_ACTION(backend.set_position(id_, outer)); }
kit::Status Window::set_size(Size inner) const { QEL_WINDOW_ACTION(backend.set_size(id_, inner)); }
kit::Status Window::popup_menu(Menu menu) const { QEL_WINDOW_ACTION(backend.popup_menu(id_, menu)); }
#undef QEL_WINDOW_ACTION

kit::Status Window::set_window_colour(Colour colour) const {
  auto core = core_.lock();
  if (!core) return gone(label_);
  Core* raw = core.get();
  return core->act(*this, [raw, id = id_, colour](Backend& backend) {
    auto s = backend.set_window_colour(id, colour);
    if (s) raw->set_colour(id, false, colour);
    return s;
  });
}

kit::Status Window::set_webview_colour(Colour colour) const {
  auto core = core_.lock();
  if (!core) return gone(label_);
  Core* raw = core.get();
  return core->act(*this, [raw, id = id_, colour](Backend& backend) {
    auto s = backend.set_webview_colour(id, colour);
    if (s) raw->set_colour(id, true, colour);
    return s;
  });
}

kit::Result<bool> Window::is_minimised() const {
  auto core = core_.lock();
  if (!core) return gone(label_).error();
  return core->ask<bool>(*this, [id = id_](Backend& backend) { return backend.is_minimised(id); });
}

kit::Result<Position> Window::outer_position() const {
  auto core = core_.lock();
  if (!core) return gone(label_).error();
  return core->ask<Position>(*this, [id = id_](Backend& backend) { return backend.outer_position(id); });
}

kit::Result<Size> Window::inner_size() const {
  auto core = core_.lock();
  if (!core) return gone(label_).error();
  return core->ask<Size>(*this, [id = id_](Backend& backend) { return backend.inner_size(id); });
}

// ---- Reply

Reply::Reply(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) reject("command " + command_ + " ended without an answer");
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) reject("command " + command_ + " ended without an answer");
}

void Reply::resolve(const Json& value) {
  if (!sink_) return;
  resolve_text(internal::json_text(value));
}

void Reply::resolve_text(std::string json_text) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(true, json_text);
}

void Reply::reject(std::string text) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(false, internal::json_text(Json(std::move(text))));
}

// ---- Invoke

Invoke::Invoke(App& app, Window window, std::string command, Json args, Reply reply)
    : app_(&app), window_(std::move(window)), command_(std::move(command)), args_(std::move(args)),
      reply_(std::move(reply)) {}

kit::Result<Json> Invoke::arg(std::string_view key) const {
  if (!args_.is_object())
    return kit::error("command " + command_ + " needs the argument `" + std::string(key) +
                      "`, and its arguments are not a JSON object");
  auto it = args_.find(key);
  if (it == args_.end())
    return kit::error("command " + command_ + " needs the argument `" + std::string(key) + "`");
  return *it;
}

std::optional<Json> Invoke::optional_arg(std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  return *it;
}

kit::Result<std::string> Invoke::text_arg(std::string_view key) const {
  auto value = arg(key);
  if (!value) return value.error();
  if (!value->is_string()) return kit::error(arg_error(key, "text"));
  return value->get<std::string>();
}

std::string Invoke::arg_error(std::string_view key, std::string_view what) const {
  return "command " + command_ + ": the argument `" + std::string(key) + "` must be " + std::string(what);
}

std::shared_ptr<void> Invoke::find_state(std::type_index type) const { return app_->find_state(type); }

// ---- App

const Context& App::context() const { return core_->context(); }
bool App::manage_state(std::type_index type, std::shared_ptr<void> state) {
  return core_->manage(type, std::move(state));
}
std::shared_ptr<void> App::find_state(std::type_index type) const { return core_->state(type); }
const std::vector<std::shared_ptr<Plugin>>& App::plugins() const { return core_->plugins(); }
kit::Result<Window> App::create_window(WindowOptions options) const {
  return core_->create_window(std::move(options));
}
std::optional<Window> App::window(std::string_view label) const { return core_->window(label); }
std::vector<WindowSnapshot> App::windows() const { return core_->windows(); }
kit::Status App::emit(std::string_view event, Json payload) const { return core_->emit(event, std::move(payload)); }
kit::Status App::grant(Capability capability) const { return core_->capabilities().grant(std::move(capability)); }
const Capabilities& App::capabilities() const { return core_->capabilities(); }
kit::Result<std::filesystem::path> App::resource_dir() const { return core_->resource_dir(); }
kit::Result<std::filesystem::path> App::app_data_dir() const { return core_->app_data_dir(); }
bool App::dispatch(std::function<void()> work) const { return core_->post(std::move(work)); }
bool App::on_main_thread() const { return core_->on_main(); }
void App::exit(int code) const { core_->exit(code); }
int App::run(RunHook hook) { return core_->run(std::move(hook)); }

// ---- Builder

Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::on_menu_event(MenuHook hook) {
  menu_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_closed(WindowClosedHook hook) {
  window_closed_ = std::move(hook);
  return *this;
}
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

kit::Result<App> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  if (!backend) return kit::error("no backend was given");
  auto core = std::make_shared<Core>(std::move(context), std::move(backend),
                                     internal::Hooks{page_load_, invoke_, menu_, setup_, window_closed_}, plugins_);
  if (auto s = core->build(); !s) return s.error();
  return App(core);
}

}  // namespace platform
