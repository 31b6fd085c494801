#include "shared/tools/files/internal/paths.h"

#include <gtest/gtest.h>

#include "shared/tools/files/testing/test_folder.h"

namespace files {
namespace {

namespace fs = std::filesystem;

constexpr char kNoFolderForPath[] =
    "no folder has been chosen on this computer yet. The person can choose one in the chat application, "
    "and a relative path is measured from it.";

TEST(ResolvePath, RelativeStartsAtTheFolderAbsoluteAndClimbingStayAllowed) {
  std::optional<fs::path> workspace = fs::path("/work/space");
  struct Case {
    const char* argument;
    const char* path;  // empty: the error below
    const char* error;
  } cases[] = {
      {"  notes.txt \n", "/work/space/notes.txt", ""},
      {"sub/dir/a.md", "/work/space/sub/dir/a.md", ""},
      {"../other/x.txt", "/work/space/../other/x.txt", ""},
      {"./a//b", "/work/space/./a//b", ""},
      {"/etc/hosts", "/etc/hosts", ""},
      {"\u3000/x.txt\u00A0", "/x.txt", ""},  // Unicode blanks are trimmed too
      {"", "", "give the path of the file"},
      {" \t\n", "", "give the path of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto got = resolve_path(workspace, c.argument);
    if (*c.path) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(got->native(), c.path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), c.error);
    }
  }
}

TEST(ResolvePath, WithoutAFolderEvenAnAbsolutePathIsRefused) {
  const std::optional<fs::path> workspace;
  auto got = resolve_path(workspace, "/etc/hosts");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_text(), kNoFolderForPath);
  EXPECT_EQ(resolve_path(workspace, "  ").error_text(), "give the path of the file");
}

TEST(ResolveFolder, BlankIsTheFolderOtherwiseAnExistingDirectory) {
  testing::TestFolder folder;
  std::optional<fs::path> workspace = folder.path();
  folder.write("sub/file.txt", "x");
  struct Case {
    std::string argument;
    std::string path;  // empty: the error below
    std::string error;
  } cases[] = {
      {"", folder.path().string(), ""},
      {" sub ", (folder.path() / "sub").string(), ""},
      {folder.path().string(), folder.path().string(), ""},
      {"sub/file.txt", "", (folder.path() / "sub/file.txt").string() + " is not a folder on this computer"},
      {"missing", "", (folder.path() / "missing").string() + " is not a folder on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto got = resolve_folder(workspace, c.argument);
    if (!c.path.empty()) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(got->string(), c.path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), c.error);
    }
  }
  workspace.reset();
  EXPECT_EQ(resolve_folder(workspace, "").error_text(),
            "no folder has been chosen on this computer yet. The person can choose one in the chat application.");
  EXPECT_EQ(resolve_folder(workspace, "x").error_text(), kNoFolderForPath);
}

TEST(DisplayPath, RelativeInsideTheFolderWholeElsewhere) {
  std::optional<fs::path> workspace = fs::path("/work/space");
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/work/space/notes.txt", "notes.txt"},
      {"/work/space", ""},
      {"/work/space/", ""},
      {"/work//space/./a/b.txt", "a/b.txt"},
      {"/work/space/../other/x.txt", "../other/x.txt"},
      {"/work/Space/x.txt", "/work/Space/x.txt"},  // case counts
      {"/work/spaces/x.txt", "/work/spaces/x.txt"},
      {"/work", "/work"},
      {"/x.txt", "/x.txt"},
      {"work/space/x", "work/space/x"},  // relative against an absolute folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(display_path(workspace, c.path), c.shown);
  }
  workspace.reset();
  EXPECT_EQ(display_path(workspace, "/work/space/notes.txt"), "/work/space/notes.txt");
}

TEST(DisplayPath, InvalidUtf8IsReplaced) {
  std::optional<fs::path> workspace = fs::path("/work");
  EXPECT_EQ(display_path(workspace, "/work/a\xFF.txt"), "a\xEF\xBF\xBD.txt");
  EXPECT_EQ(path_text("/x\xFF"), "/x\xEF\xBF\xBD");
}

TEST(ComparablePath, IgnoresRepeatedSeparatorsAndDotsButNotDotDot) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/a/b", "/a//b", true},   {"/a/./b", "/a/b", true},  {"/a/b/", "/a/b", true},
      {"/a/../b", "/b", false},  {"/a/B", "/a/b", false},   {"a/b", "/a/b", false},
      {"./a", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(comparable_path(c.a) == comparable_path(c.b), c.equal);
  }
}

}  // namespace
}  // namespace files
