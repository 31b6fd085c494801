#include "shared/browser/inject.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/temp_dir.h"

namespace browser::inject {
namespace {

TEST(InjectAssetTest, BuiltInTextsAreThePinnedOnes) {
  EXPECT_EQ(builtin_script().size(), 311009u);
  EXPECT_EQ(builtin_script().front(), '\n');
  for (char c : builtin_script()) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_NE(builtin_script().find("InjectedScript"), std::string_view::npos);
  EXPECT_EQ(builtin_keyboard_layout().size(), 7637u);
  auto layout = nlohmann::json::parse(builtin_keyboard_layout());
  EXPECT_EQ(layout.size(), 111u);
  EXPECT_EQ(layout["NumpadDecimal"]["key"], std::string(1, '\0'));
}

TEST(InjectAssetTest, OverrideFolder) {
  tests::TempDir dir;
  std::ofstream(dir.path() / "good.js") << "custom";
  std::ofstream(dir.path() / "bad.js") << "\xff\xfe";
  std::filesystem::create_directory(dir.path() / "folder.js");
  const std::string_view builtin = "built in";
  const std::string at = " from " + dir.path().string() + "/";
  struct Case {
    std::optional<std::filesystem::path> folder;
    const char* name;
    std::string want;
    bool builtin;
    std::string logged;
  };
  const std::vector<Case> cases{
      {std::nullopt, "good.js", "built in", true, ""},
      {dir.path(), "good.js", "custom", false, "browser: using good.js" + at + "good.js\n"},
      {dir.path(), "missing.js", "built in", true,
       "browser: missing.js could not be read" + at + "missing.js (No such file or directory (os error 2)); "
       "using the one built in\n"},
      {dir.path(), "bad.js", "built in", true,
       "browser: bad.js could not be read" + at + "bad.js (stream did not contain valid UTF-8); using the one built "
       "in\n"},
      {dir.path(), "folder.js", "built in", true,
       "browser: folder.js could not be read" + at + "folder.js (Is a directory (os error 21)); using the one built "
       "in\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Asset a = load_asset(c.folder, c.name, builtin);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_EQ(a.view(), c.want) << c.name;
    EXPECT_EQ(a.is_builtin(), c.builtin) << c.name;
    if (c.builtin) {
      EXPECT_EQ(a.view().data(), builtin.data()) << "the built-in text is borrowed";
    }
  }
}

}  // namespace
}  // namespace browser::inject

namespace browser::inject {
namespace {

TEST(InjectAssetTest, OverrideFolderSetting) {
  const std::vector<std::pair<const char*, std::optional<std::filesystem::path>>> cases{
      {"", std::nullopt},
      {" \t\xe2\x80\x83", std::nullopt},
      {"\xff/x", std::nullopt},
      {" /tmp/js ", std::filesystem::path(" /tmp/js ")},
  };
  for (const auto& [value, want] : cases) {
    ::setenv("QEL_BROWSER_JS_DIR", value, 1);
    EXPECT_EQ(override_folder(), want) << value;
  }
  ::unsetenv("QEL_BROWSER_JS_DIR");
  EXPECT_EQ(override_folder(), std::nullopt);
}

}  // namespace
}  // namespace browser::inject
