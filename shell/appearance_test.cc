#include "shell/appearance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/store.h"
#include "shell/testing/fixture.h"
#include "shell/values.h"

namespace {

using shell::testing::ShellTest;
using platform::Colour;

struct AppearanceTest : ShellTest {
  std::filesystem::path settings() { return settings_dir_ / "settings.json"; }
  std::filesystem::path appearance_file() { return data_dir_ / "appearance.json"; }
  void system_prefers(std::optional<bool> dark) {
    auto ini = temp_.path() / "config" / "gtk-3.0" / "settings.ini";
    if (!dark) return std::filesystem::remove(ini), void();
    write(ini, std::string("[Settings]\ngtk-theme-name = Adwaita\ngtk-application-prefer-dark-theme = ") +
                   (*dark ? "1" : "0") + "\n");
  }
  // The desktop's colour scheme, in a settings store that lives only in this process.
  static void desktop_scheme(const char* scheme) {
    GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_string(desktop, "color-scheme", scheme);
    g_object_unref(desktop);
  }
};

// Every GSettings use in this process reads the in-memory store that the tests write.
const bool memory_settings = (::setenv("GSETTINGS_BACKEND", "memory", 1), true);

TEST_F(AppearanceTest, TheFirstSourceWithAValidChoiceWins) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    std::optional<std::string> appearance;
    const char* chosen;
  } cases[] = {
      {"neither file", std::nullopt, std::nullopt, "system"},
      {"settings only", R"({"fx_theme":"dark"})", std::nullopt, "dark"},
      {"appearance only", std::nullopt, R"({"theme":"light"})", "light"},
      {"settings says system over appearance dark", R"({"fx_theme":"system"})", R"({"theme":"dark"})", "system"},
      {"a capital letter is no appearance", R"({"fx_theme":"Dark"})", R"({"theme":"light"})", "light"},
      {"a number is no appearance", R"({"fx_theme":1})", R"({"theme":"dark"})", "dark"},
      {"blanks around the text", R"({"fx_theme":" dark"})", std::nullopt, "system"},
      {"settings is an array", R"(["dark"])", R"({"theme":"light"})", "light"},
      {"settings is broken", R"({"fx_theme":"dark")", R"({"theme":"light"})", "light"},
      {"settings with a byte-order mark is read", "\xEF\xBB\xBF{\"fx_theme\":\"light\"}", R"({"theme":"dark"})",
       "light"},
      {"settings is not UTF-8", "{\"fx_theme\":\"dark\xff\"}", R"({"theme":"light"})", "light"},
      {"appearance uses its own key", std::nullopt, R"({"fx_theme":"dark"})", "system"},
      {"appearance trailing text", std::nullopt, R"({"theme":"dark"} x)", "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings());
    std::filesystem::remove(appearance_file());
    if (c.settings) write(settings(), *c.settings);
    if (c.appearance) write(appearance_file(), *c.appearance);
    EXPECT_EQ(appearance::read_chosen_appearance(*values_), c.chosen);
  }
}

TEST_F(AppearanceTest, WithoutASettingsFolderTheDataFolderHoldsSettingsJson) {
  const shell::Values data_only(data_dir_, std::nullopt);
  write(data_dir_ / "settings.json", R"({"fx_theme":"light"})");
  EXPECT_EQ(appearance::settings_json_path(data_only), data_dir_ / "settings.json");
  EXPECT_EQ(appearance::read_chosen_appearance(data_only), "light");
  const shell::Values none(std::nullopt, std::nullopt);
  EXPECT_EQ(appearance::settings_json_path(none), std::nullopt);
  EXPECT_EQ(appearance::read_chosen_appearance(none), "system");
}

TEST_F(AppearanceTest, SystemFollowsTheDesktopAndUnknownIsLight) {
  struct Case {
    const char* name;
    std::optional<bool> prefers_dark;
    std::optional<std::string> gtk_theme;
    const char* scheme;
    bool dark;
  } cases[] = {
      {"nothing known", std::nullopt, std::nullopt, "default", false},
      {"prefers light", false, std::nullopt, "default", false},
      {"prefers dark", true, std::nullopt, "default", true},
      {"theme variant dark wins", false, "Adwaita:dark", "prefer-light", true},
      {"theme variant other", true, "Adwaita:light", "default", false},
      {"theme without variant", false, "Adwaita", "default", false},
      {"desktop prefers light", true, std::nullopt, "prefer-light", false},
      {"desktop prefers dark", false, std::nullopt, "prefer-dark", true},
      {"desktop prefers light, nothing else known", std::nullopt, std::nullopt, "prefer-light", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_prefers(c.prefers_dark);
    set_env("GTK_THEME", c.gtk_theme);
    desktop_scheme(c.scheme);
    EXPECT_EQ(appearance::is_dark(*values_), c.dark);
  }
  desktop_scheme("default");
  system_prefers(false);
  write(settings(), R"({"fx_theme":"dark"})");
  EXPECT_TRUE(appearance::is_dark(*values_));
  system_prefers(true);
  write(settings(), R"({"fx_theme":"light"})");
  EXPECT_FALSE(appearance::is_dark(*values_));
}

TEST_F(AppearanceTest, RememberKeepsOtherKeysInByteOrderWithoutBlanks) {
  write(settings(), "{\n  \"zoom\": 1.5,\n  \"Accent\": {\"b\": [1, 2], \"a\": \"\\u00e9\"}\n}\n");
  platform::Builder builder;
  platform::App app = build(builder);
  own_state(app);
  appearance::remember_appearance(app, "light");
  EXPECT_EQ(read(settings()), "{\"Accent\":{\"a\":\"\xC3\xA9\",\"b\":[1,2]},\"fx_theme\":\"light\",\"zoom\":1.5}");
  EXPECT_FALSE(std::filesystem::exists(settings_dir_ / "settings.partial"));
}

TEST_F(AppearanceTest, RememberStartsAfreshFromWhatIsNotOneObjectButKeepsAMarkedFile) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"array", "[1,2]", R"({"fx_theme":"dark"})"},
      {"object then text", R"({"a":1}x)", R"({"fx_theme":"dark"})"},
      {"empty", "", R"({"fx_theme":"dark"})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1,"fx_theme":"dark"})"},
      {"earlier choice replaced", R"({"fx_theme":"light"})", R"({"fx_theme":"dark"})"},
  };
  platform::Builder builder;
  platform::App app = build(builder);
  own_state(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(settings(), c.before);
    appearance::remember_appearance(app, "dark");
    EXPECT_EQ(read(settings()), c.after);
  }
  std::filesystem::remove_all(settings_dir_);
  appearance::remember_appearance(app, "system");
  EXPECT_EQ(read(settings()), R"({"fx_theme":"system"})");
}

TEST_F(AppearanceTest, AnInvalidThemeWritesNothingAndRepaintsWithTheStoredChoice) {
  write(settings(), R"({"fx_theme":"light","x":1})");
  platform::Builder builder;
  platform::App app = build(builder);
  own_state(app);
  platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.window_colour = appearance::kDark;
  options.webview_colour = appearance::kDark;
  ASSERT_TRUE(app.create_window(options));
  for (const char* theme : {"DARK", "", "dark "}) {
    SCOPED_TRACE(theme);
    appearance::remember_appearance(app, theme);
    EXPECT_EQ(read(settings()), R"({"fx_theme":"light","x":1})");
    EXPECT_EQ(driver_->state("main")->window_colour, appearance::kLight);
    EXPECT_EQ(driver_->state("main")->webview_colour, appearance::kLight);
  }
  // An application whose values name no folder: nothing is written anywhere.
  platform::Builder bare_builder;
  platform::App bare = build(bare_builder);
  appearance::remember_appearance(bare, "dark");
  EXPECT_EQ(appearance::read_chosen_appearance(shell::Values(std::nullopt, std::nullopt)), "system");
  EXPECT_EQ(read(settings()), R"({"fx_theme":"light","x":1})");
}

TEST_F(AppearanceTest, EveryWindowAndWebViewIsRepainted) {
  system_prefers(false);
  platform::Builder builder;
  platform::App app = build(builder);
  own_state(app);
  for (const char* label : {"main", "chat"}) {
    platform::WindowOptions options;
    options.label = label;
    options.url = "index.html";
    ASSERT_TRUE(app.create_window(options));
  }
  struct Step {
    const char* theme;
    Colour colour;
  } steps[] = {{"dark", appearance::kDark}, {"light", appearance::kLight}, {"system", appearance::kLight}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.theme);
    appearance::remember_appearance(app, step.theme);
    for (const char* label : {"main", "chat"}) {
      EXPECT_EQ(driver_->state(label)->window_colour, step.colour) << label;
      EXPECT_EQ(driver_->state(label)->webview_colour, step.colour) << label;
    }
  }
}

TEST_F(AppearanceTest, AWindowThatCannotBePaintedKeepsItsWebViewColourAndTheOthersArePainted) {
  platform::Builder builder;
  platform::App app = build(builder);
  own_state(app);
  for (const char* label : {"main", "chat"}) {
    platform::WindowOptions options;
    options.label = label;
    options.url = "index.html";
    options.window_colour = appearance::kLight;
    options.webview_colour = appearance::kLight;
    ASSERT_TRUE(app.create_window(options));
  }
  record_->failing_colour.insert(record_->ids["main"]);
  appearance::remember_appearance(app, "dark");
  EXPECT_EQ(driver_->state("main")->webview_colour, appearance::kLight);
  EXPECT_EQ(driver_->state("chat")->window_colour, appearance::kDark);
  EXPECT_EQ(driver_->state("chat")->webview_colour, appearance::kDark);
}

TEST_F(AppearanceTest, TheStoreAndRememberNeverLoseEachOthersKeys) {
  platform::Builder builder;
  platform::App app = build(builder);
  own_state(app);
  constexpr int kKeys = 40;
  std::thread store([&] {
    for (int i = 0; i < kKeys; ++i)
      ASSERT_TRUE(platform::store::modify(settings(), [&](platform::Json& o) { o["k" + std::to_string(i)] = i; }));
  });
  for (int i = 0; i < kKeys; ++i) appearance::remember_appearance(app, i % 2 ? "dark" : "light");
  store.join();
  platform::Json object = platform::store::read_object(settings());
  for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(object.contains("k" + std::to_string(i))) << i;
  EXPECT_EQ(object["fx_theme"], "dark");
}

}  // namespace
