#include "shell/windows.h"

#include <gtest/gtest.h>

#include "shell/appearance.h"
#include "shell/testing/fixture.h"

namespace {

using platform::Position;
using platform::Size;
using platform::headless::Question;

struct WindowsTest : shell::testing::ShellTest {
  platform::App app() {
    if (!app_) {
      app_ = build(builder_);
      own_state(*app_);
    }
    return *app_;
  }
  platform::Builder builder_;
  std::optional<platform::App> app_;
};

TEST_F(WindowsTest, AWindowWithoutAPreviousOneOpensAtTheDefaultPlaceWithTheResolvedLook) {
  write(settings_dir_ / "settings.json", R"({"fx_theme":"light"})");
  auto window = windows::build_window(app(), "main", "index.html?appearance=light", std::nullopt);
  ASSERT_TRUE(window) << window.error_text();
  EXPECT_EQ(window->label(), "main");
  auto state = driver_->state("main");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "Qel Orvane");
  EXPECT_EQ(state->inner_size, (Size{1180, 820}));
  EXPECT_EQ(state->min_inner_size, (Size{720, 560}));
  EXPECT_EQ(state->position, (Position{0, 0}));
  EXPECT_TRUE(state->visible);
  EXPECT_EQ(state->window_colour, appearance::kLight);
  EXPECT_EQ(state->webview_colour, appearance::kLight);
  ASSERT_EQ(state->init_scripts.size(), 1u);
  EXPECT_EQ(state->init_scripts[0], windows::init_script("light"));
  EXPECT_EQ(state->url, "qel://localhost/index.html?appearance=light");
  // Built hidden, shown once placed.
  ASSERT_EQ(record_->created.size(), 1u);
  EXPECT_FALSE(record_->created[0].visible);
  EXPECT_TRUE(record_->created[0].on_new_window);
}

TEST_F(WindowsTest, SystemResolvesThroughTheDesktopButThePageSeesSystem) {
  auto window = windows::build_window(app(), "main", "index.html?appearance=system", std::nullopt);
  ASSERT_TRUE(window);
  auto state = driver_->state("main");
  EXPECT_EQ(state->window_colour, appearance::kLight);  // nothing known of the desktop: light, as the page takes it
  EXPECT_EQ(state->init_scripts[0], windows::init_script("system"));
}

TEST_F(WindowsTest, TheScriptIsFixedWhenTheWindowIsBuilt) {
  auto window = windows::build_window(app(), "main", "index.html", std::nullopt);
  ASSERT_TRUE(window);
  appearance::remember_appearance(app(), "light");
  ASSERT_TRUE(driver_->load("main", "index.html"));
  EXPECT_EQ(driver_->state("main")->init_scripts[0], windows::init_script("system"));
  EXPECT_EQ(driver_->state("main")->window_colour, appearance::kLight);
}

TEST_F(WindowsTest, ANewWindowTakesThePlaceOfThePreviousOne) {
  struct Case {
    const char* name;
    bool minimised;
    std::optional<Question> failing;
    Position position;
    Size size;
  } cases[] = {
      {"shown", false, std::nullopt, {40, 60}, {900, 700}},
      {"minimised", true, std::nullopt, {0, 0}, {1180, 820}},
      {"minimised state unknown", true, Question::minimised, {40, 60}, {900, 700}},
      {"position unknown", false, Question::position, {0, 0}, {900, 700}},
      {"size unknown", false, Question::size, {40, 60}, {1180, 820}},
  };
  auto previous = windows::build_window(app(), "main", "index.html", std::nullopt);
  ASSERT_TRUE(previous);
  ASSERT_TRUE(previous->set_position({40, 60}));
  ASSERT_TRUE(previous->set_size({900, 700}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->set_minimised("main", c.minimised);
    if (c.failing) driver_->set_failing("main", *c.failing, true);
    auto chat = windows::build_window(app(), "chat", "http://127.0.0.1:8080/chat/", *previous);
    ASSERT_TRUE(chat) << chat.error_text();
    auto state = driver_->state("chat");
    EXPECT_EQ(state->position, c.position);
    EXPECT_EQ(state->inner_size, c.size);
    EXPECT_TRUE(state->visible);
    EXPECT_EQ(state->url, "http://127.0.0.1:8080/chat/");
    if (c.failing) driver_->set_failing("main", *c.failing, false);
    ASSERT_TRUE(chat->close());
    driver_->pump();
  }
  auto main_state = driver_->state("main");
  EXPECT_EQ(main_state->position, (Position{40, 60}));
  EXPECT_EQ(main_state->inner_size, (Size{900, 700}));
}

TEST_F(WindowsTest, ABuildFailureIsAnswered) {
  ASSERT_TRUE(windows::build_window(app(), "main", "index.html", std::nullopt));
  auto again = windows::build_window(app(), "main", "index.html", std::nullopt);
  EXPECT_FALSE(again);
}

TEST_F(WindowsTest, NewWindowRequestsOpenNoWindowInside) {
  ASSERT_TRUE(windows::build_window(app(), "main", "index.html", std::nullopt));
  driver_->request_new_window("main", "file:///etc/passwd");
  driver_->request_new_window("main", "javascript:alert(1)");
  driver_->pump();
  EXPECT_EQ(app().windows().size(), 1u);
}

}  // namespace
