#include "shared/machine/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/temp_dir.h"

namespace {

TEST(SplitPath, KeepsEachDirectoryOnceInFirstOrder) {
  struct Case {
    const char* value;  // nullptr: PATH not set
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, {}},
      {"", {""}},
      {"/a:/b", {"/a", "/b"}},
      {"/a:/a/://a:/A", {"/a", "/A"}},
      {"/a::/b:", {"/a", "", "/b"}},
      {"/a/./b:/a/b:a/../b:b", {"/a/./b", "a/../b", "b"}},
      {"./x:x", {"./x", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(not set)");
    auto got = machine::split_path(c.value ? std::optional<std::string_view>(c.value) : std::nullopt);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SearchPath, FollowsThisProgramsPath) {
  const char* saved = std::getenv("PATH");
  std::string keep = saved ? saved : "";
  ::setenv("PATH", "/usr/bin:/bin:/usr/bin/", 1);
  EXPECT_EQ(machine::search_path(), std::optional<std::string>("/usr/bin:/bin"));
  ::setenv("PATH", "", 1);
  EXPECT_EQ(machine::search_path(), std::optional<std::string>(""));
  ::unsetenv("PATH");
  EXPECT_EQ(machine::search_path(), std::nullopt);
  ::setenv("PATH", keep.c_str(), 1);
}

TEST(FindProgram, NeedsAnExecutableRegularFileOfThatName) {
  tests::TempDir dir;
  auto a = dir.path() / "a", b = dir.path() / "b";
  std::filesystem::create_directories(a / "tool");  // a folder of that name is not a program
  std::filesystem::create_directories(b);
  std::ofstream(a / "plain") << "x";                 // not executable
  std::ofstream(b / "plain") << "x";
  ::chmod((b / "plain").c_str(), 0755);
  std::vector<std::string> dirs{"", a.string(), b.string()};
  EXPECT_EQ(machine::find_program("tool", dirs), std::nullopt);
  EXPECT_EQ(machine::find_program("plain", dirs), b / "plain");
  EXPECT_EQ(machine::find_program("b/plain", {dir.path().string()}), std::nullopt);
}

}  // namespace
