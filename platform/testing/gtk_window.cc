#include "platform/testing/gtk_window.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/backends/gtk_detail.h"
#include "platform/internal/core.h"

namespace platform::gtk {

using internal::Core;

namespace testing {
namespace {

using detail::gerror_text;

WebKitWebView* view_of(const Window& window) { return detail::web_view(window.id()); }

}  // namespace

bool request_close(const Window& window) {
  WebKitWebView* view = view_of(window);
  if (!view) return false;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return false;
  gtk_window_close(GTK_WINDOW(top));
  return true;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

bool activate_menu_item(const std::string& id) {
  GtkWidget* last_menu = detail::last_popped_menu();
  if (!last_menu) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(last_menu));
  GtkWidget* found = nullptr;
  for (GList* c = children; c; c = c->next) {
    auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "qel-menu-id"));
    if (name && id == name) found = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  if (!found || !gtk_widget_is_sensitive(found)) return false;
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(last_menu), found, TRUE);
  return true;
}

bool menu_shown() {
  GtkWidget* last_menu = detail::last_popped_menu();
  return last_menu && gtk_widget_get_mapped(last_menu);
}

kit::Status navigate(const Window& window, const std::string& url) {
  WebKitWebView* view = view_of(window);
  if (!view) return kit::error("no such window");
  webkit_web_view_load_uri(view, Core::resolve_url(url).c_str());
  return {};
}

bool loaded(const Window& window, const std::string& url) {
  WebKitWebView* view = view_of(window);
  if (!view) return false;
  const char* uri = webkit_web_view_get_uri(view);
  return uri && Core::resolve_url(url) == uri && !webkit_web_view_is_loading(view);
}

kit::Result<std::string> run_script(const Window& window, const std::string& body, std::chrono::milliseconds timeout) {
  WebKitWebView* view = view_of(window);
  if (!view) return kit::error("no such window");
  struct Outcome {
    bool done = false;
    kit::Result<std::string> result = kit::error("no answer");
  };
  auto* outcome = new Outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          out->result = gerror_text("the script failed", error);
        } else {
          char* text = jsc_value_to_string(value);
          out->result = std::string(text ? text : "");
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      outcome);
  if (!spin_until([&] { return outcome->done; }, timeout)) return kit::error("the script did not finish in time");
  auto result = std::move(outcome->result);
  delete outcome;
  return result;
}

kit::Result<Pixel> snapshot(const Window& window, const std::filesystem::path& png, int x, int y,
                            std::chrono::milliseconds timeout) {
  WebKitWebView* view = view_of(window);
  if (!view) return kit::error("no such window");
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto* outcome = new Outcome;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!out->surface) out->error = gerror_text("no snapshot", error).text;
        out->done = true;
      },
      outcome);
  if (!spin_until([&] { return outcome->done; }, timeout)) return kit::error("the snapshot did not come in time");
  std::unique_ptr<Outcome> owned(outcome);
  if (!owned->surface) return kit::error(owned->error);
  cairo_surface_t* surface = owned->surface;
  cairo_surface_flush(surface);
  kit::Result<Pixel> answer = kit::error("the snapshot is not an image");
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE &&
      cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    if (x >= 0 && y >= 0 && x < width && y < height) {
      const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
      std::uint32_t argb;
      std::memcpy(&argb, row + 4 * x, 4);
      answer = Pixel{static_cast<int>((argb >> 16) & 255), static_cast<int>((argb >> 8) & 255),
                     static_cast<int>(argb & 255), static_cast<int>(argb >> 24)};
    } else {
      answer = kit::error("the point lies outside the snapshot of " + std::to_string(width) + "x" +
                          std::to_string(height));
    }
  }
  if (cairo_surface_write_to_png(surface, png.c_str()) != CAIRO_STATUS_SUCCESS && answer)
    answer = kit::error("the snapshot could not be saved to " + png.string());
  cairo_surface_destroy(surface);
  return answer;
}

}  // namespace testing

}  // namespace platform::gtk
