// A real window under the virtual display: an embedded page that calls a command, hears an event, is refused a
// new window, runs init scripts in its top document only, and paints.
#include "platform/backends/gtk.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/backends/gtk_detail.h"
#include "platform/dialogs.h"
#include "platform/testing/gtk_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace platform;
using namespace std::chrono_literals;

const char* kWindowPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>html, body { margin: 0; height: 100%; background: #2a7f3c; }</style></head>
<body><div style="position: absolute; left: 0; top: 0; width: 40px; height: 40px; background: #c81e1e"></div>
<script>
window.results = {};
window.__qelBridge.invoke('ping', {n: 7}).then(v => { results.ping = v; }, e => { results.pingError = String(e); });
window.__qelBridge.listen('test://hello', e => { results.event = e.payload; })
    .then(() => { results.listening = true; }, e => { results.listenError = String(e); });
results.opened = window.open('https://example.test/elsewhere');
</script></body></html>)HTML";

Context test_context() {
  Context context;
  context.config = Config{"Qel Orvane", "0.1.0", "qel-orvane", {}};
  context.permission_sets = {PermissionSet{"allow-test", {"ping"}, {}}};
  context.capabilities = {Capability{"embedded", "", {"main"}, {}, {"core:default", "allow-test"}}};
  context.assets = {Asset{"page.html", kWindowPage}};
  return context;
}

Json results(const Window& window) {
  auto text = gtk::testing::run_script(window, "return JSON.stringify(window.results || {});");
  if (!text) return Json{{"script", text.error_text()}};
  return Json::parse(*text, nullptr, false);
}

TEST(GtkWindow, AnEmbeddedPageCallsHearsIsRefusedANewWindowAndPaints) {
  std::vector<std::string> loads;
  std::vector<std::string> opened;
  std::vector<FolderPick> picks;
  std::vector<std::string> chosen;
  auto dialogs = std::make_shared<DialogsPlugin>();
  Builder builder;
  builder.plugin(dialogs);
  builder.on_menu_event([&](App&, const std::string& id) { chosen.push_back(id); });
  builder.invoke_handler([](Invoke& call) {
    if (call.command() != "ping") return false;
    call.resolve(Json{{"pong", call.args().value("n", 0)}});
    return true;
  });
  builder.on_page_load([&](App&, const Window& w, PageLoad kind) {
    loads.push_back(w.label() + (kind == PageLoad::started ? " started" : " finished"));
  });
  std::optional<App> app;
  if (auto built = builder.build(test_context(), gtk::make())) app = *built;
  else FAIL() << built.error_text();

  WindowOptions options;
  options.label = "main";
  options.url = "page.html";
  options.title = "Qel Orvane";
  options.inner_size = {640, 480};
  options.min_inner_size = Size{320, 240};
  options.visible = false;
  options.window_colour = Colour{28, 30, 34, 255};
  options.webview_colour = Colour{28, 30, 34, 255};
  options.init_scripts = {"window.__testInit = 'top';"};
  options.on_new_window = [&](const std::string& url) { opened.push_back(url); };
  auto window = app->create_window(options);
  ASSERT_TRUE(window) << window.error_text();
  ASSERT_TRUE(gtk::testing::spin_until([&] { return gtk::testing::loaded(*window, "page.html"); }, 20s));
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->focus());

  // The command's answer and the listener reach the page.
  ASSERT_TRUE(gtk::testing::spin_until([&] { return results(*window).contains("listening"); }, 10s))
      << results(*window).dump();
  Json seen = results(*window);
  EXPECT_EQ(seen["ping"], (Json{{"pong", 7}})) << seen.dump();

  // An event sent from another thread reaches it.
  std::thread([&] { EXPECT_TRUE(app->emit("test://hello", Json{{"k", 1}})); }).join();
  ASSERT_TRUE(gtk::testing::spin_until([&] { return results(*window).contains("event"); }, 10s));
  EXPECT_EQ(results(*window)["event"], (Json{{"k", 1}}));

  // window.open is refused and handed to the opener.
  EXPECT_TRUE(results(*window)["opened"].is_null());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/elsewhere"}));

  // Init scripts and the bridge live in the top document only.
  auto frames = gtk::testing::run_script(*window, R"JS(
    const f = document.createElement('iframe');
    f.srcdoc = '<p>frame</p>';
    const ready = new Promise(r => f.onload = r);
    document.body.appendChild(f);
    await ready;
    const seen = {top: window.__testInit === 'top', frameInit: f.contentWindow.__testInit === undefined,
                  frameBridge: f.contentWindow.__qelBridge === undefined};
    f.remove();
    return JSON.stringify(seen);)JS");
  ASSERT_TRUE(frames) << frames.error_text();
  EXPECT_EQ(Json::parse(*frames), (Json{{"top", true}, {"frameInit", true}, {"frameBridge", true}}));

  // Window questions asked from another thread are answered by the main loop.
  std::atomic<bool> asked{false};
  kit::Result<Size> size = kit::error("not asked");
  kit::Result<bool> minimised = kit::error("not asked");
  std::thread other([&] {
    EXPECT_TRUE(window->set_size({500, 400}));
    minimised = window->is_minimised();
    size = window->inner_size();
    asked = true;
  });
  ASSERT_TRUE(gtk::testing::spin_until([&] { return asked.load(); }, 10s));
  other.join();
  ASSERT_TRUE(minimised);
  EXPECT_FALSE(*minimised);
  ASSERT_TRUE(size) << size.error_text();
  ASSERT_TRUE(gtk::testing::spin_until([&] { return *window->inner_size() == (Size{500, 400}); }, 10s))
      << window->inner_size()->width << "x" << window->inner_size()->height;
  EXPECT_TRUE(window->outer_position());

  // The page really painted over the web view's own dark ground: its green body and its red box.
  gtk::testing::spin_until([] { return false; }, 300ms);
  auto ground = gtk::testing::snapshot(*window, "gtk_window_snapshot.png", 250, 200);
  ASSERT_TRUE(ground) << ground.error_text();
  EXPECT_NEAR(ground->r, 0x2a, 3);
  EXPECT_NEAR(ground->g, 0x7f, 3);
  EXPECT_NEAR(ground->b, 0x3c, 3);
  auto box = gtk::testing::snapshot(*window, "gtk_window_snapshot.png", 20, 20);
  ASSERT_TRUE(box) << box.error_text();
  EXPECT_NEAR(box->r, 0xc8, 3);
  EXPECT_NEAR(box->g, 0x1e, 3);
  EXPECT_NEAR(box->b, 0x1e, 3);
  EXPECT_TRUE(std::filesystem::exists("gtk_window_snapshot.png"));

  EXPECT_EQ(loads, (std::vector<std::string>{"main started", "main finished"}));
  auto shots = app->windows();
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].window_colour, (Colour{28, 30, 34, 255}));
  // A menu pops up at the pointer; its own item reaches the menu hook, a predefined one acts on the page.
  Menu menu = {MenuItem::predefined(MenuItem::Kind::select_all), MenuItem::predefined(MenuItem::Kind::separator),
               MenuItem::custom("reload", "Reload", true, "CmdOrCtrl+R"),
               MenuItem::custom("off", "Disabled", false, "")};
  ASSERT_TRUE(window->popup_menu(menu));
  gtk::testing::spin_until([] { return false; }, 100ms);
  EXPECT_TRUE(gtk::testing::menu_shown());
  EXPECT_FALSE(gtk::testing::activate_menu_item("off"));
  ASSERT_TRUE(gtk::testing::activate_menu_item("reload"));
  ASSERT_TRUE(gtk::testing::spin_until([&] { return !chosen.empty(); }, 5s));
  EXPECT_EQ(chosen, (std::vector<std::string>{"reload"}));
  ASSERT_TRUE(window->popup_menu(menu));
  gtk::testing::spin_until([] { return false; }, 100ms);
  ASSERT_TRUE(gtk::testing::activate_menu_item("Select All"));
  EXPECT_TRUE(gtk::testing::spin_until([&] {
    auto selected = gtk::testing::run_script(*window, "return String(window.getSelection().rangeCount > 0);");
    return selected && *selected == "true";
  }, 5s));
  EXPECT_EQ(chosen.size(), 1u);

  // A folder picker still open when the application goes answers `interrupted`.
  dialogs->pick_folder(*window, "Choose the folder the assistant may work in",
                       [&](FolderPick pick) { picks.push_back(pick); });
  gtk::testing::spin_until([] { return false; }, 100ms);
  ASSERT_TRUE(window->close());
  EXPECT_TRUE(app->windows().empty());
  EXPECT_TRUE(picks.empty());
  app.reset();
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].outcome, FolderPick::Outcome::interrupted);
}

// A loopback port that nothing listens on: bound once by the system's choice, then let go.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    a.sin_port = 0;
  ::close(fd);
  return ntohs(a.sin_port);
}

// WebKit shows its own error page for an address that does not answer, and that page paints; the page-load
// hook hears of the failure first.
TEST(GtkWindow, AnAddressThatDoesNotAnswerIsReportedFailedBeforeFinished) {
  int port = closed_port();
  ASSERT_NE(port, 0);
  std::vector<PageLoad> loads;
  Builder builder;
  builder.on_page_load([&](App&, const Window&, PageLoad kind) { loads.push_back(kind); });
  auto app = builder.build(test_context(), gtk::make());
  ASSERT_TRUE(app) << app.error_text();
  WindowOptions options;
  options.label = "main";
  options.url = "http://127.0.0.1:" + std::to_string(port) + "/chat/";
  auto window = app->create_window(options);
  ASSERT_TRUE(window) << window.error_text();
  ASSERT_TRUE(gtk::testing::spin_until(
      [&] { return std::find(loads.begin(), loads.end(), PageLoad::finished) != loads.end(); }, 20s));
  ASSERT_GE(loads.size(), 3u);
  EXPECT_EQ((std::vector<PageLoad>(loads.begin(), loads.begin() + 3)),
            (std::vector<PageLoad>{PageLoad::started, PageLoad::failed, PageLoad::finished}));
  ASSERT_TRUE(window->close());
}

// A loopback port that takes connections and never answers them: a page load there stays under way.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Records the GTK and GObject warnings and criticals logged while it lives: each is a widget used wrongly, such
// as one destroyed after it had gone.
class WidgetComplaints {
 public:
  WidgetComplaints() {
    for (const char* domain : {"Gtk", "GLib-GObject"})
      handlers_.emplace_back(domain, g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                                      &WidgetComplaints::record, &lines_));
  }
  ~WidgetComplaints() {
    for (auto& [domain, handler] : handlers_) g_log_remove_handler(domain, handler);
  }
  WidgetComplaints(const WidgetComplaints&) = delete;
  WidgetComplaints& operator=(const WidgetComplaints&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void record(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer lines) {
    static_cast<std::vector<std::string>*>(lines)->push_back(std::string(domain) + ": " + message);
  }
  std::vector<std::string> lines_;
  std::vector<std::pair<const char*, guint>> handlers_;
};

// Runs the main loop until every idle callback added before this call has run (idles of one priority run in the
// order they were added).
bool drain_idles() {
  bool drained = false;
  g_idle_add(
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &drained);
  return gtk::testing::spin_until([&] { return drained; }, 20s);
}

// A window closed while its page still loads, right after an item of its menu was chosen: nothing reaches the
// window's own state or its menu once they are gone, and a load cut short by the closing is not reported.
TEST(GtkWindow, AWindowClosedWhileLoadingRightAfterItsMenuLeavesNothingBehind) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  WidgetComplaints complaints;
  std::vector<PageLoad> loads;
  Builder builder;
  builder.on_page_load([&](App&, const Window&, PageLoad kind) { loads.push_back(kind); });
  auto app = builder.build(test_context(), gtk::make());
  ASSERT_TRUE(app) << app.error_text();
  WindowOptions options;
  options.label = "main";
  options.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/chat/";
  auto window = app->create_window(options);
  ASSERT_TRUE(window) << window.error_text();
  ASSERT_TRUE(gtk::testing::spin_until([&] { return !loads.empty(); }, 20s));
  ASSERT_TRUE(window->popup_menu({MenuItem::custom("reload", "Reload", true, "")}));
  ASSERT_TRUE(gtk::testing::spin_until([] { return gtk::testing::menu_shown(); }, 10s));
  ASSERT_TRUE(gtk::testing::activate_menu_item("reload"));
  ASSERT_TRUE(window->close());
  ASSERT_TRUE(drain_idles());
  EXPECT_EQ(complaints.lines(), std::vector<std::string>{});
  EXPECT_EQ(loads, std::vector<PageLoad>{PageLoad::started});
}

// The file choosers on the screen now.
std::vector<GtkWindow*> shown_folder_pickers() {
  std::vector<GtkWindow*> shown;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at; at = at->next) {
    GtkWidget* widget = GTK_WIDGET(at->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) shown.push_back(GTK_WINDOW(widget));
  }
  g_list_free(toplevels);
  return shown;
}

TEST(GtkWindow, TheFolderPickerIsModalToItsWindowAndOpensOnce) {
  auto dialogs = std::make_shared<DialogsPlugin>();
  Builder builder;
  builder.plugin(dialogs);
  std::optional<App> app;
  if (auto built = builder.build(test_context(), gtk::make())) app = *built;
  else FAIL() << built.error_text();
  WindowOptions options;
  options.label = "main";
  options.url = "page.html";
  auto window = app->create_window(options);
  ASSERT_TRUE(window) << window.error_text();
  WebKitWebView* view = gtk::detail::web_view(window->id());
  ASSERT_NE(view, nullptr);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));

  std::vector<FolderPick> picks;
  for (int i = 0; i < 3; ++i)
    dialogs->pick_folder(*window, "Choose the folder the assistant may work in",
                         [&](FolderPick pick) { picks.push_back(pick); });
  ASSERT_TRUE(gtk::testing::spin_until([] { return !shown_folder_pickers().empty(); }, 20s));
  auto shown = shown_folder_pickers();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(gtk_window_get_modal(shown[0]));
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(shown[0])), toplevel);
  ASSERT_EQ(picks.size(), 2u);
  for (const FolderPick& pick : picks) EXPECT_EQ(pick.outcome, FolderPick::Outcome::cancelled);

  app.reset();
  ASSERT_EQ(picks.size(), 3u);
  EXPECT_EQ(picks[2].outcome, FolderPick::Outcome::interrupted);
}

// The person closes the windows with their close buttons: the window-closed hook hears of the first, still named
// but closed; the last one ends the run through the exit events.
TEST(GtkApp, WindowsThePersonClosesReachTheHookAndTheLastEndsTheRun) {
  std::vector<std::string> closed;
  Builder builder;
  builder.on_window_closed([&](App& app, const Window& window) {
    closed.push_back(window.label());
    EXPECT_FALSE(window.show());
    if (auto chat = app.window("chat")) {
      EXPECT_TRUE(gtk::testing::request_close(*chat));
    }
  });
  builder.setup([](App& app) -> kit::Status {
    for (const char* label : {"main", "chat"}) {
      WindowOptions options;
      options.label = label;
      options.url = "page.html";
      if (auto window = app.create_window(options); !window) return window.error();
    }
    if (!gtk::testing::request_close(*app.window("main"))) return kit::error("the window main cannot be closed");
    return {};
  });
  auto built = builder.build(test_context(), gtk::make());
  ASSERT_TRUE(built) << built.error_text();
  std::vector<RunEvent> events;
  EXPECT_EQ(built->run([&](App&, RunEvent event) { events.push_back(event); }), 0);
  EXPECT_EQ(closed, std::vector<std::string>{"main"});
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exit_requested, RunEvent::exit}));
}

TEST(GtkApp, AnEndSignalExitsThroughTheExitEvents) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto built = Builder().build(test_context(), gtk::make());
    ASSERT_TRUE(built) << built.error_text();
    App app = *built;
    std::vector<RunEvent> events;
    int code = app.run([&](App&, RunEvent event) {
      events.push_back(event);
      if (event == RunEvent::ready) std::raise(signal);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exit_requested, RunEvent::exit}));
  }
}

}  // namespace
