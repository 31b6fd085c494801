#include "shell/windows.h"

#include "platform/opener.h"
#include "base/json/json.h"
#include "shell/appearance.h"

namespace windows {

const std::string_view kPaintWatcher =
    "(function(){"
    "function painted(){"
    "return performance.getEntriesByType('paint').some(function(e){return e.name==='first-contentful-paint';});"
    "}"
    "function report(){"
    "requestAnimationFrame(function(){requestAnimationFrame(function(){"
    "window.__qelBridge.invoke('painted',{});"
    "});});"
    "}"
    "function check(){if(painted()){report();}else{setTimeout(check,16);}}"
    "check();"
    "})();";

std::string init_script(std::string_view appearance) {
  return "window.__QEL_APPEARANCE__ = " + json::quote(appearance) + ";" + std::string(kPaintWatcher);
}

void on_new_window(const std::string& url) {
  // The opener refuses anything but http, https and mailto; its outcome is not looked at.
  (void)platform::open_externally(url);
}

kit::Result<platform::Window> build_window(const platform::App& app, const std::string& label,
                                           const std::string& url, std::optional<platform::Window> previous) {
  platform::WindowOptions options;
  options.label = label;
  options.url = url;
  options.title = std::string(kTitle);
  options.inner_size = kInnerSize;
  options.min_inner_size = kMinInnerSize;
  options.visible = false;
  const auto values = shell::values_of(app);
  platform::Colour colour = appearance::colour(appearance::is_dark(*values));
  options.window_colour = colour;
  options.webview_colour = colour;
  options.init_scripts = {init_script(appearance::read_chosen_appearance(*values))};
  options.on_new_window = on_new_window;

  auto window = app.create_window(std::move(options));
  if (!window) return window.error();

  if (previous) {
    auto minimised = previous->is_minimised();
    if (!minimised || !*minimised) {
      if (auto position = previous->outer_position()) (void)window->set_position(*position);
      if (auto size = previous->inner_size()) (void)window->set_size(*size);
    }
  }
  (void)window->show();
  return *window;
}

}  // namespace windows
