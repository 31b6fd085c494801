#include "base/machine/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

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

TEST(FindProgram, ReachDecidesOnTheCurrentFolderAndThisProgramsOwn) {
  tests::TempDir dir;
  std::ofstream(dir.path() / "here-only") << "x";
  ::chmod((dir.path() / "here-only").c_str(), 0755);
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string own = self.filename().string();
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    const char* name;
    std::string program;
    machine::Reach reach;
    std::optional<std::filesystem::path> found;
  } cases[] = {
      {"a program starts nothing from the current folder", "here-only", machine::Reach::child, std::nullopt},
      {"the report looks in the current folder for an empty entry", "here-only", machine::Reach::listed,
       std::filesystem::path("here-only")},
      {"a program starts what lies beside this program", own, machine::Reach::child, self},
      {"the report looks only where PATH says", own, machine::Reach::listed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machine::find_program(c.program, {""}, c.reach), c.found);
  }
  std::filesystem::current_path(old);
}

}  // namespace
