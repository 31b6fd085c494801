// The waiting window in a real window under the virtual display: built hidden, shown with the resolved colours,
// the appearance global in its top document only, and one first-frame report per document.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>

#include "desktop/context.h"
#include "platform/backends/gtk.h"
#include "shared/kit/files.h"
#include "shared/screens/screens.h"
#include "shell/appearance.h"
#include "shell/commands.h"
#include "shell/startup.h"
#include "shell/values.h"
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

TEST(WaitingWindowOnGtk, ShownWithTheResolvedLookSeesTheAppearanceAndReportsItsFirstFrameOnce) {
  tests::TempDir temp;
  fs::path data = temp.path() / "data", settings = temp.path() / "settings", resources = temp.path() / "resources";
  fs::create_directories(resources);
  ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
  ASSERT_TRUE(kit::write_atomically(settings / "settings.json", R"({"fx_theme":"light"})"));

  auto services = std::make_shared<shell::Services>(shell::default_services());
  services->start_update_task = [](const platform::App&) {};
  services->locate_state_dir = [data]() -> kit::Result<fs::path> { return data; };
  services->start_browser_install = [](const fs::path&) {};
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
  kit::set_state_dir(std::nullopt);
  shell::set_settings_folder(std::nullopt);
}

}  // namespace
