// The gtk backend. Everything here runs on the GTK main thread; the core posts work to it through wake().
#include "platform/backends/gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/backends/gtk_detail.h"
#include "platform/backends/gtk_display.h"
#include "platform/internal/core.h"
#include "base/json/json.h"
#include "base/kit/log.h"

namespace platform::gtk {

namespace detail {

kit::Error gerror_text(const std::string& what, GError* error) {
  std::string text = what + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return kit::error(text);
}

}  // namespace detail

namespace {

using detail::gerror_text;
using internal::Core;

GdkRGBA rgba(Colour c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// What idle callbacks hold: they may fire after the backend is gone.
struct Alive {
  Core* core = nullptr;
  std::atomic<bool> wake_pending{false};
};

class GtkBackend;
struct PickerState;

// One window: owned by the backend's registry from its creation until its window is destroyed. Every signal
// handler that holds it is disconnected before it goes, since the web view and its content manager can outlive
// the window (WebKit keeps its own references) and still report a load or a message.
struct Native {
  GtkBackend* backend = nullptr;
  std::uint64_t id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* css = nullptr;
  bool minimised = false;
};

GtkBackend* current_backend = nullptr;  // the backend alive now, for detail::web_view
GtkWidget* last_menu = nullptr;         // the menu popped up last, while it exists

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(Options options) : options_(std::move(options)), alive_(std::make_shared<Alive>()) {
    current_backend = this;
  }

  ~GtkBackend() override {
    alive_->core = nullptr;
    core_ = nullptr;
    for (guint source : signal_sources_) g_source_remove(source);
    close_pickers();
    std::vector<GtkWidget*> windows;
    for (auto& [id, native] : natives_) windows.push_back(native->window);
    for (GtkWidget* window : windows) gtk_widget_destroy(window);  // on_destroy lets each Native go
    if (context_) g_object_unref(context_);
    display_watch_.reset();
    if (current_backend == this) current_backend = nullptr;
  }

  kit::Status attach(Core& core) override {
    if (!gtk_init_check(nullptr, nullptr)) return kit::error("there is no display to open windows on");
    // A lost display (the X server ended with the session): the toolkit cannot go on, but instead of it ending the
    // process on the spot the exit steps run first, so that they still stop what the application started; the
    // process then ends through exit(), whose handlers end the jobs still open.
    GdkDisplay* display = gdk_display_get_default();
    std::string name = display ? gdk_display_get_name(display) : "";
    display_watch_ = std::make_unique<detail::DisplayWatch>(display, [this, name] {
      kit::log("platform", "the connection to the display " + name + " was lost; the program ends");
      std::exit(core_ ? core_->end_without_backend(1) : 1);
    });
    core_ = &core;
    alive_->core = &core;
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(), &GtkBackend::on_asset,
                                           this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          std::string(kAssetScheme).c_str());
    // The end of the desktop session, a `kill` or Ctrl-C in a terminal ask the application to exit like its own
    // exit does, so that its exit steps still stop what it started.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources_.push_back(g_unix_signal_add(signal, &GtkBackend::on_end_signal, this));
    }
    return {};
  }

  void run_loop() override { gtk_main(); }
  void quit_loop() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void wake() override {
    if (alive_->wake_pending.exchange(true)) return;
    auto* hold = new std::weak_ptr<Alive>(alive_);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto alive = static_cast<std::weak_ptr<Alive>*>(data)->lock();
          if (alive) {
            alive->wake_pending = false;
            if (alive->core) alive->core->run_posted();
          }
          return G_SOURCE_REMOVE;
        },
        hold, [](gpointer data) { delete static_cast<std::weak_ptr<Alive>*>(data); });
  }

  kit::Status create_window(std::uint64_t id, const WindowOptions& options, const std::string& url,
                            const std::string& bridge) override {
    auto owned = std::make_unique<Native>(Native{this, id, nullptr, nullptr, nullptr, false});
    Native* native = owned.get();
    native->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(native->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(native->window), options.inner_size.width, options.inner_size.height);
    if (options.min_inner_size) {
      GdkGeometry geometry{};
      geometry.min_width = options.min_inner_size->width;
      geometry.min_height = options.min_inner_size->height;
      gtk_window_set_geometry_hints(GTK_WINDOW(native->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }

    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(scripts, "qel", nullptr);
    g_signal_connect(scripts, "script-message-with-reply-received::qel", G_CALLBACK(&GtkBackend::on_message),
                     native);
    auto add_script = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(scripts, script);
      webkit_user_script_unref(script);
    };
    add_script(bridge);
    for (const auto& source : options.init_scripts) add_script(source);

    native->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);
    WebKitSettings* settings = webkit_web_view_get_settings(native->view);
    // Every request for a new window reaches the handler, which refuses it.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    native->css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(native->window), GTK_STYLE_PROVIDER(native->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (options.window_colour) paint_window(native, *options.window_colour);
    if (options.webview_colour) {
      GdkRGBA colour = rgba(*options.webview_colour);
      webkit_web_view_set_background_color(native->view, &colour);
    }

    g_signal_connect(native->view, "load-changed", G_CALLBACK(&GtkBackend::on_load), native);
    g_signal_connect(native->view, "load-failed", G_CALLBACK(&GtkBackend::on_load_failed), native);
    g_signal_connect(native->view, "create", G_CALLBACK(&GtkBackend::on_create), native);
    g_signal_connect(native->window, "window-state-event", G_CALLBACK(&GtkBackend::on_state), native);
    g_signal_connect(native->window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), native);

    gtk_container_add(GTK_CONTAINER(native->window), GTK_WIDGET(native->view));
    gtk_widget_show(GTK_WIDGET(native->view));
    natives_[id] = std::move(owned);
    if (options.visible) gtk_widget_show(native->window);
    webkit_web_view_load_uri(native->view, url.c_str());
    return {};
  }

  Native* find(std::uint64_t id) {
    auto it = natives_.find(id);
    return it == natives_.end() ? nullptr : it->second.get();
  }

  kit::Status show(std::uint64_t id) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    gtk_widget_show(n->window);
    return {};
  }
  kit::Status focus(std::uint64_t id) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    gtk_window_present(GTK_WINDOW(n->window));
    gtk_widget_grab_focus(GTK_WIDGET(n->view));
    return {};
  }
  kit::Status close(std::uint64_t id) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    gtk_widget_destroy(n->window);  // on_destroy reports it
    // Gone from the screen now, also when no event loop runs to send it (the windows close as the loop ends).
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    return {};
  }
  kit::Status eval(std::uint64_t id, const std::string& script) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    webkit_web_view_evaluate_javascript(n->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  kit::Status emit(std::uint64_t id, const std::string&, const Json&, const std::string& script) override {
    return eval(id, script);
  }
  kit::Status set_position(std::uint64_t id, Position outer) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    int scale = gtk_widget_get_scale_factor(n->window);
    gtk_window_move(GTK_WINDOW(n->window), outer.x / scale, outer.y / scale);
    return {};
  }
  kit::Status set_size(std::uint64_t id, Size inner) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    int scale = gtk_widget_get_scale_factor(n->window);
    gtk_window_resize(GTK_WINDOW(n->window), std::max(1, inner.width / scale), std::max(1, inner.height / scale));
    return {};
  }
  kit::Status set_window_colour(std::uint64_t id, Colour colour) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    paint_window(n, colour);
    return {};
  }
  kit::Status set_webview_colour(std::uint64_t id, Colour colour) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    GdkRGBA c = rgba(colour);
    webkit_web_view_set_background_color(n->view, &c);
    return {};
  }
  kit::Result<bool> is_minimised(std::uint64_t id) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    return n->minimised;
  }
  kit::Result<Position> outer_position(std::uint64_t id) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(n->window), &x, &y);
    int scale = gtk_widget_get_scale_factor(n->window);
    return Position{x * scale, y * scale};
  }
  kit::Result<Size> inner_size(std::uint64_t id) override {
    auto* n = find(id);
    if (!n) return kit::error("no such window");
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(n->window), &w, &h);
    int scale = gtk_widget_get_scale_factor(n->window);
    return Size{w * scale, h * scale};
  }

  kit::Status popup_menu(std::uint64_t id, const Menu& menu) override;
  void pick_folder(std::optional<std::uint64_t> parent, const std::string& title,
                   std::function<void(FolderPick)> done) override;

  std::optional<std::filesystem::path> resource_dir() const override { return options_.resource_dir; }
  std::optional<std::filesystem::path> app_data_dir() const override { return options_.app_data_dir; }

  Core* core() { return core_; }

 private:
  static gboolean on_end_signal(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (self->core_) self->core_->exit(0);
    return G_SOURCE_CONTINUE;
  }

  void close_pickers();
  static void paint_window(Native* n, Colour c) {
    std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                      std::to_string(c.b) + "," + std::to_string(c.a / 255.0) + "); }";
    gtk_css_provider_load_from_data(n->css, css.c_str(), -1, nullptr);
  }

  static void on_asset(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             Native* native);
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, Native* native);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, Native* native);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, Native* native);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, Native* native);
  static void on_destroy(GtkWidget*, Native* native);

  Options options_;
  std::shared_ptr<Alive> alive_;
  Core* core_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::vector<guint> signal_sources_;
  std::unique_ptr<detail::DisplayWatch> display_watch_;
  std::map<std::uint64_t, std::unique_ptr<Native>> natives_;
  std::set<PickerState*> pickers_;  // open folder pickers
};

void GtkBackend::on_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  const Asset* asset = nullptr;
  if (self->core_ && is_embedded_page(uri)) asset = find_asset(self->core_->context(), path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "there is no embedded file %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                   mime_type(path).c_str());
  g_object_unref(stream);
}

// The reply to one page call: answered on the main thread, whatever thread the command answers from.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// `answer`: the result's JSON text, or the error text as a JSON string literal; carried into the envelope
// as written, so a record keeps its members' order.
void answer_now(PendingReply* pending, bool ok, const std::string& answer) {
  json::ObjectWriter envelope;
  envelope.field("ok", ok);
  envelope.raw(ok ? "value" : "error", answer);
  std::string text = envelope.finish();
  JSCValue* result = jsc_value_new_string(pending->context, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, result);
  g_object_unref(result);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

gboolean GtkBackend::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                Native* native) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  Core* core = native->backend->core_;
  if (!core) {
    answer_now(pending, false, json::quote("the application has ended"));
    return TRUE;
  }
  kit::Result<internal::PageCall> call = kit::error("a page call that is not text");
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = internal::parse_page_call(text);
    g_free(text);
  }
  if (!call) {
    answer_now(pending, false, json::quote(call.error_text()));
    return TRUE;
  }
  // The reply object may only be touched on the main thread: an answer from elsewhere is posted there. When the
  // loop has ended the reply is left to the web view's own teardown.
  auto slot = std::make_shared<std::atomic<PendingReply*>>(pending);
  std::weak_ptr<Alive> alive = native->backend->alive_;
  core->call(native->id, call->token, call->command, std::move(call->args),
             [slot, alive](bool ok, const std::string& answer) {
               PendingReply* p = slot->exchange(nullptr);
               if (!p) return;
               auto live = alive.lock();
               if (!live || !live->core) return;
               if (live->core->on_main()) return answer_now(p, ok, answer);
               (void)live->core->post([p, ok, answer] { answer_now(p, ok, answer); });
             });
  return TRUE;
}

void GtkBackend::on_load(WebKitWebView* view, WebKitLoadEvent event, Native* native) {
  Core* core = native->backend->core_;
  if (!core) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      core->page_load(native->id, PageLoad::started);
      break;
    case WEBKIT_LOAD_COMMITTED: {
      const char* uri = webkit_web_view_get_uri(view);
      std::string token = core->document_committed(native->id, uri ? uri : "");
      std::string script = internal::token_script(token);
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      core->page_load(native->id, PageLoad::finished);
      break;
    default:
      break;
  }
}

gboolean GtkBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, Native* native) {
  // A load that another one replaced, or that became a download, did not fail.
  bool replaced =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  Core* core = native->backend->core_;
  if (core && !replaced) core->page_load(native->id, PageLoad::failed);
  return FALSE;  // WebKit still shows its error page
}

GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, Native* native) {
  Core* core = native->backend->core_;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (core) core->new_window_request(native->id, uri ? uri : "");
  return nullptr;  // refused: no web view is made for it
}

gboolean GtkBackend::on_state(GtkWidget*, GdkEventWindowState* event, Native* native) {
  native->minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkBackend::on_destroy(GtkWidget*, Native* native) {
  GtkBackend* self = native->backend;
  // Nothing may reach this Native once it is gone: the web view is destroyed after the window's own handlers
  // have run, and it (or its content manager) may report a cancelled load or a message while it goes or later.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(native->view), native);
  g_signal_handlers_disconnect_by_data(native->view, native);
  g_signal_handlers_disconnect_by_data(native->window, native);
  g_object_unref(native->css);
  Core* core = self->core_;
  std::uint64_t id = native->id;
  self->natives_.erase(id);  // frees native
  if (core) core->window_closed(id);
}

// "CmdOrCtrl+R" → "<Control>r".
std::string gtk_accelerator(const std::string& text) {
  std::string out, part;
  std::vector<std::string> parts;
  for (char c : text + "+") {
    if (c == '+') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (i + 1 == parts.size()) {
      std::string key = p;
      if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
      out += key;
    } else if (p == "CmdOrCtrl" || p == "CommandOrControl" || p == "Ctrl" || p == "Control") {
      out += "<Control>";
    } else if (p == "Shift") {
      out += "<Shift>";
    } else if (p == "Alt") {
      out += "<Alt>";
    }
  }
  return out;
}

struct MenuAction {
  GtkBackend* backend;
  std::uint64_t window;
  MenuItem item;
};

const char* predefined_name(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::copy: return "Copy";
    case MenuItem::Kind::cut: return "Cut";
    case MenuItem::Kind::paste: return "Paste";
    case MenuItem::Kind::select_all: return "Select All";
    default: return "";
  }
}

kit::Status GtkBackend::popup_menu(std::uint64_t id, const Menu& menu) {
  auto* n = find(id);
  if (!n) return kit::error("no such window");
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(n->view));
  if (!surface) return kit::error("the window is not on the screen");
  GtkWidget* popup = gtk_menu_new();
  for (const auto& item : menu) {
    GtkWidget* entry = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::copy: entry = gtk_menu_item_new_with_mnemonic("_Copy"); break;
      case MenuItem::Kind::cut: entry = gtk_menu_item_new_with_mnemonic("Cu_t"); break;
      case MenuItem::Kind::paste: entry = gtk_menu_item_new_with_mnemonic("_Paste"); break;
      case MenuItem::Kind::select_all: entry = gtk_menu_item_new_with_mnemonic("Select _All"); break;
      case MenuItem::Kind::separator: entry = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::item:
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        if (!item.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
          if (key != 0 && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        }
        break;
    }
    if (item.kind != MenuItem::Kind::separator) {
      auto* action = new MenuAction{this, id, item};
      g_object_set_data_full(G_OBJECT(entry), "qel-menu-id",
                             g_strdup(item.kind == MenuItem::Kind::item ? item.id.c_str() : predefined_name(item.kind)),
                             g_free);
      g_signal_connect_data(
          entry, "activate",
          G_CALLBACK(+[](GtkMenuItem*, MenuAction* a) {
            Native* target = a->backend->find(a->window);
            switch (a->item.kind) {
              case MenuItem::Kind::copy:
                if (target) webkit_web_view_execute_editing_command(target->view, WEBKIT_EDITING_COMMAND_COPY);
                break;
              case MenuItem::Kind::cut:
                if (target) webkit_web_view_execute_editing_command(target->view, WEBKIT_EDITING_COMMAND_CUT);
                break;
              case MenuItem::Kind::paste:
                if (target) webkit_web_view_execute_editing_command(target->view, WEBKIT_EDITING_COMMAND_PASTE);
                break;
              case MenuItem::Kind::select_all:
                if (target)
                  webkit_web_view_execute_editing_command(target->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
                break;
              default:
                if (a->backend->core_) a->backend->core_->menu_chosen(a->item.id);
                break;
            }
          }),
          action, [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
  }
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(n->view), nullptr);
  last_menu = popup;
  g_signal_connect(popup, "destroy", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                     if (last_menu == m) last_menu = nullptr;
                   }),
                   nullptr);
  // The menu goes once it is closed, after any chosen item has been activated. The idle holds its own reference:
  // the menu goes with the web view it is attached to, and its window may close before the idle runs.
  g_signal_connect(popup, "selection-done", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         [](gpointer w) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(m), g_object_unref);
                   }),
                   nullptr);
  gtk_widget_show_all(popup);
  // A command from the page brings no pointer event of its own: one is made where the pointer is.
  GdkEvent* event = gtk_get_current_event();
  if (!event) {
    event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(surface));
    event->button.button = 3;
    event->button.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(n->view)));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_event_set_device(event, pointer);
      gdk_window_get_device_position_double(surface, pointer, &event->button.x, &event->button.y, nullptr);
    }
  }
  gtk_menu_popup_at_pointer(GTK_MENU(popup), event);
  gdk_event_free(event);
  return {};
}

struct PickerState {
  GtkBackend* backend;
  GtkFileChooserNative* chooser;
  std::function<void(FolderPick)> done;
};

// Pickers still open when the backend goes: each answers `interrupted`.
void GtkBackend::close_pickers() {
  auto open = std::move(pickers_);
  pickers_.clear();
  for (PickerState* s : open) {
    g_signal_handlers_disconnect_by_data(s->chooser, s);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(s->chooser));
    g_object_unref(s->chooser);
    auto done = std::move(s->done);
    delete s;
    done(FolderPick{});
  }
}

void GtkBackend::pick_folder(std::optional<std::uint64_t> parent, const std::string& title,
                             std::function<void(FolderPick)> done) {
  GtkWindow* owner = nullptr;
  if (parent)
    if (auto* n = find(*parent)) owner = GTK_WINDOW(n->window);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), owner,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Modal to its window: the window takes no input (another Enter, say) while its picker is open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), owner != nullptr);
  auto* state = new PickerState{this, chooser, std::move(done)};
  pickers_.insert(state);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, PickerState* s) {
                     FolderPick pick;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(s->chooser));
                       char* path = file ? g_file_get_path(file) : nullptr;
                       if (path) {
                         pick.outcome = FolderPick::Outcome::picked;
                         pick.folder = path;
                       } else {
                         pick.outcome = FolderPick::Outcome::failed;
                         char* uri = file ? g_file_get_uri(file) : nullptr;
                         pick.error = std::string(uri ? uri : "nothing") + " is not a local folder";
                         g_free(uri);
                       }
                       g_free(path);
                       if (file) g_object_unref(file);
                     } else {
                       pick.outcome = FolderPick::Outcome::cancelled;
                     }
                     auto done = std::move(s->done);
                     s->backend->pickers_.erase(s);
                     g_object_unref(s->chooser);
                     delete s;
                     done(std::move(pick));
                   }),
                   state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

std::unique_ptr<Backend> make(Options options) { return std::make_unique<GtkBackend>(std::move(options)); }

namespace detail {

WebKitWebView* web_view(std::uint64_t window_id) {
  if (!current_backend) return nullptr;
  Native* n = current_backend->find(window_id);
  return n ? n->view : nullptr;
}

GtkWidget* last_popped_menu() { return last_menu; }

}  // namespace detail

}  // namespace platform::gtk
