// The waiting window in a real window under the virtual display: built hidden, shown with the resolved colours,
// the appearance global in its top document only, one first-frame report per document, and what the gateway
// thread sent before the page loaded shown on it; the windows' init script in real pages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <thread>

#include "desktop/context.h"
#include "platform/backends/gtk.h"
#include "platform/testing/gtk_window.h"
#include "base/kit/files.h"
#include "base/runtime/timings.h"
#include "shared/screens/screens.h"
#include "shell/appearance.h"
#include "shell/commands.h"
#include "shell/gateway_thread.h"
#include "shell/startup.h"
#include "shell/testing/fixture.h"
#include "shell/values.h"
#include "shell/windows.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Json;

class PaintedReports {
 public:
  void add(const std::string& label) {
    std::lock_guard lock(mu_);
    ++counts_[label];
  }
  int count(const std::string& label) {
    std::lock_guard lock(mu_);
    return counts_[label];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

PaintedReports& reports() {
  static PaintedReports value;
  return value;
}

// A first-frame watchdog holds the application: one that woke after its test would end that application off the
// main thread. The tests that start them keep them asleep.
void keep_watchdogs_asleep(runtime::Timings& t) { t.shell.frame_watchdog = std::chrono::hours(1); }

TEST(WaitingWindowOnGtk, ShownWithTheResolvedLookSeesTheAppearanceAndReportsItsFirstFrameOnce) {
  runtime::ScopedTimings asleep(keep_watchdogs_asleep);
  tests::TempDir temp;
  fs::path data = temp.path() / "data", settings = temp.path() / "settings", resources = temp.path() / "resources";
  fs::create_directories(resources);
  ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
  ASSERT_TRUE(kit::write_atomically(settings / "settings.json", R"({"fx_theme":"light"})"));

  auto services = std::make_shared<shell::Services>(shell::default_services());
  services->start_update_task = [](const platform::App&) {};
  services->locate_state_dir = [data]() -> kit::Result<fs::path> { return data; };
  services->start_browser_install = [](platform::App&, const fs::path&) {};
  services->start_gateway_thread = [](platform::App, platform::Window, fs::path) { return kit::Status(); };
  platform::Builder builder = shell::assemble(services);
  builder.invoke_handler([](platform::Invoke& call) {
    if (call.command() == "painted") reports().add(call.window().label());
    return shell::invoke_handler(call);
  });
  auto context = desktop::generated_context();
  ASSERT_TRUE(context) << context.error_text();
  auto app = builder.build(std::move(*context), platform::gtk::make({resources, settings}));
  ASSERT_TRUE(app) << app.error_text();
  ASSERT_TRUE(shell::setup(*app, *services));

  auto window = app->window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(platform::gtk::testing::spin_until([&] { return reports().count("main") >= 1; }, 20s));

  auto snapshots = app->windows();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].window_colour, appearance::kLight);
  EXPECT_EQ(snapshots[0].webview_colour, appearance::kLight);

  auto seen = platform::gtk::testing::run_script(*window, R"JS(
    const f = document.createElement('iframe');
    f.srcdoc = '<p>frame</p>';
    const ready = new Promise(r => f.onload = r);
    document.body.appendChild(f);
    await ready;
    const seen = {top: window.__QEL_APPEARANCE__, frame: f.contentWindow.__QEL_APPEARANCE__ === undefined,
                  visible: document.visibilityState};
    f.remove();
    return JSON.stringify(seen);)JS");
  ASSERT_TRUE(seen) << seen.error_text();
  EXPECT_EQ(Json::parse(*seen), (Json{{"top", "light"}, {"frame", true}, {"visible", "visible"}}));

  // One report for the document, however long it lives.
  platform::gtk::testing::spin_until([] { return false; }, 500ms);
  EXPECT_EQ(reports().count("main"), 1);

  // A reload is a new document: the script runs again with the value fixed when the window was built.
  appearance::remember_appearance(*app, "dark");
  EXPECT_EQ(app->windows()[0].window_colour, appearance::kDark);
  ASSERT_TRUE(window->eval("window.location.reload()"));
  ASSERT_TRUE(platform::gtk::testing::spin_until([&] { return reports().count("main") >= 2; }, 20s));
  auto again = platform::gtk::testing::run_script(*window, "return String(window.__QEL_APPEARANCE__);");
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(*again, "light");
  platform::gtk::testing::spin_until([] { return false; }, 300ms);
  EXPECT_EQ(reports().count("main"), 2);
  shell::on_exit(*app, platform::RunEvent::exit, *services);
}

// The waiting page's status line and class, read from the current document; "old" while the document that was
// marked before a reload is still there.
std::string status_of(const platform::Window& window) {
  auto seen = platform::gtk::testing::run_script(window, R"JS(
    if (window.__beforeReload) return 'old';
    const s = document.getElementById('status');
    return s ? JSON.stringify([s.textContent, s.className]) : 'none';)JS");
  return seen ? *seen : "script: " + seen.error_text();
}

struct WaitingPageOnGtk : shell::testing::ShellTest {};

// The gateway thread fails (or reports) at once, before the waiting page has loaded: the page shows it when it
// has loaded, and again after a reload.
TEST_F(WaitingPageOnGtk, WhatTheGatewayThreadSentBeforeThePageLoadedIsShownAndShownAgainAfterAReload) {
  runtime::ScopedTimings asleep(keep_watchdogs_asleep);
  fs::path blocker = temp_.path() / "a file";
  write(blocker, "");
  fs::path resources = temp_.path() / "resources";
  fs::create_directories(resources);
  struct Case {
    const char* name;
    std::optional<std::string> appdata, home;
    std::function<void(platform::App, platform::Window)> thread;
    std::vector<std::string> status;
  } cases[] = {
      {"a data folder that cannot be created", blocker.string(), std::nullopt,
       [&](platform::App app, platform::Window main) { shell::gateway_thread(app, main, resources); },
       {"cannot create " + (blocker / "Qel Orvane").string() + ": Not a directory", "failed"}},
      {"no data folder", std::nullopt, std::nullopt,
       [&](platform::App app, platform::Window main) { shell::gateway_thread(app, main, resources); },
       {"this system has no application data directory", "failed"}},
      {"progress", temp_.path().string(), std::nullopt,
       [](platform::App app, platform::Window main) {
         app.state<screens::Screens>()->show_progress(main, 40, "Preparing the database");
       },
       {"Loading 40%", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("APPDATA", c.appdata);
    set_env("XDG_DATA_HOME", std::nullopt);
    set_env("HOME", c.home);
    auto services = std::make_shared<shell::Services>(shell::default_services());
    services->start_update_task = [](const platform::App&) {};
    services->locate_state_dir = []() -> kit::Result<fs::path> { return kit::error("not in this test"); };
    // The thread runs to its end before the main loop turns once, so everything it sends is sent while the
    // waiting page is still loading.
    services->start_gateway_thread = [&](platform::App app, platform::Window main, fs::path) {
      std::thread(c.thread, app, main).join();
      return kit::Status();
    };
    auto context = desktop::generated_context();
    ASSERT_TRUE(context) << context.error_text();
    auto app = shell::assemble(services).build(std::move(*context),
                                               platform::gtk::make({resources, settings_dir_}));
    ASSERT_TRUE(app) << app.error_text();
    ASSERT_TRUE(shell::setup(*app, *services));
    auto main = app->window("main");
    ASSERT_TRUE(main);
    std::string want = Json(c.status).dump();
    EXPECT_TRUE(platform::gtk::testing::spin_until([&] { return status_of(*main) == want; }, 10s))
        << status_of(*main);
    ASSERT_TRUE(main->eval("window.__beforeReload = true; window.location.reload();"));
    EXPECT_TRUE(platform::gtk::testing::spin_until([&] { return status_of(*main) == want; }, 10s))
        << status_of(*main);
    ASSERT_TRUE(main->close());
    shell::on_exit(*app, platform::RunEvent::exit, *services);
  }
}

// The windows' init script in real pages: the appearance global holds the chosen text exactly, whatever it
// holds, and the first-frame report comes once, only after something was painted, leaving no name behind.
TEST(InitScriptOnGtk, SetsTheAppearanceAndReportsTheFirstPaintedFrameOnce) {
  platform::Context context;
  context.config = platform::Config{"Qel Orvane", "0.1.0", "qel-orvane", {}};
  context.permission_sets = {platform::PermissionSet{"allow-painted", {"painted"}, {}}};
  context.capabilities = {platform::Capability{"embedded", "", {"w0", "w1", "w2"}, {}, {"allow-painted"}}};
  context.assets = {platform::Asset{"page.html", "<!doctype html><p>Something to paint</p>"},
                    platform::Asset{"blank.html", "<!doctype html><body></body>"}};
  platform::Builder builder;
  builder.invoke_handler([](platform::Invoke& call) {
    if (call.command() != "painted") return false;
    reports().add("init " + call.window().label());
    call.resolve(nullptr);
    return true;
  });
  auto app = builder.build(std::move(context), platform::gtk::make());
  ASSERT_TRUE(app) << app.error_text();
  struct Case {
    const char* appearance;
    const char* page;
    int reports;
  } cases[] = {
      {"system", "page.html", 1},
      {"dark\"</script>\u2028'`${x}", "page.html", 1},
      {"light", "blank.html", 0},  // nothing painted: nothing reported
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.appearance);
    platform::WindowOptions options;
    options.label = "w" + std::to_string(i);
    options.url = c.page;
    options.init_scripts = {windows::init_script(c.appearance)};
    auto window = app->create_window(options);
    ASSERT_TRUE(window) << window.error_text();
    ASSERT_TRUE(platform::gtk::testing::spin_until(
        [&] { return platform::gtk::testing::loaded(*window, c.page); }, 20s));
    if (c.reports > 0) {
      EXPECT_TRUE(platform::gtk::testing::spin_until(
          [&] { return reports().count("init " + options.label) >= 1; }, 20s));
    }
    platform::gtk::testing::spin_until([] { return false; }, 500ms);
    EXPECT_EQ(reports().count("init " + options.label), c.reports);
    auto seen = platform::gtk::testing::run_script(*window, R"JS(
      return JSON.stringify({appearance: window.__QEL_APPEARANCE__,
                             left: ['painted', 'report', 'check'].filter(n => n in window)});)JS");
    ASSERT_TRUE(seen) << seen.error_text();
    EXPECT_EQ(Json::parse(*seen), (Json{{"appearance", c.appearance}, {"left", Json::array()}}));
    ASSERT_TRUE(window->close());
  }
}

}  // namespace
