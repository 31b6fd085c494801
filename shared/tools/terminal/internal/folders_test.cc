#include "shared/tools/terminal/internal/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace terminal {
namespace {
namespace fs = std::filesystem;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-folders-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    workspace_ = root_ / "work";
    fs::create_directories(workspace_ / "src");
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(workspace_ / "notes.txt") << "x";
    fs::create_directory_symlink(workspace_ / "src", workspace_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, workspace_;
};

TEST_F(Folders, ResolveDirectory) {
  const fs::path own = root_ / "elsewhere";
  struct Case {
    const char* name;
    fs::path own;
    std::string argument;
    std::string result;  // a path, or the error text
    bool ok;
  } cases[] = {
      {"relative joins the workspace, not the terminal's folder", own, "src", (workspace_ / "src").native(), true},
      {"argument is trimmed", own, " \t src \n", (workspace_ / "src").native(), true},
      {"canonical form", own, "src/../src/.", (workspace_ / "src").native(), true},
      {"link is followed and made canonical", own, "link", (workspace_ / "src").native(), true},
      {"absolute anywhere", workspace_, (root_ / "elsewhere").native(), (root_ / "elsewhere").native(), true},
      {"a file", own, "notes.txt", (workspace_ / "notes.txt").native() + " is not a folder on this computer", false},
      {"missing", own, "gone", (workspace_ / "gone").native() + " is not a folder on this computer", false},
      {"blank keeps the terminal's folder", own, "  ", own.native(), true},
      {"blank with the terminal's folder gone", root_ / "deleted", "", workspace_.native(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = resolve_directory(c.own, workspace_, c.argument);
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? result->native() : result.error_text(), c.result);
  }
}

TEST_F(Folders, FolderFilesArePrivate) {
  const fs::path shell_file = new_shell_file();
  ASSERT_FALSE(shell_file.empty());
  EXPECT_TRUE(shell_file.filename().native().starts_with("qel-shell-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(shell_file.extension(), ".env");
  struct stat st{};
  ASSERT_EQ(::lstat(shell_file.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(shell_file.parent_path(), *private_folder());

  const fs::path file = folder_file_of(shell_file);
  EXPECT_EQ(file.extension(), ".cwd");
  // A link planted at the name is replaced, never followed.
  const fs::path target = root_ / "target";
  fs::create_symlink(target, file);
  ASSERT_TRUE(create_folder_file(file));
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  remove_folder_file(file);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Folders, TakeFolderFile) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<fs::path> folder;
  } cases[] = {
      {"a folder with a line feed", workspace_.native() + "\n", workspace_},
      {"taken as written", (workspace_ / "link").native() + "\n", workspace_ / "link"},
      {"empty", "", std::nullopt},
      {"blank", " \n", std::nullopt},
      {"not a folder", (workspace_ / "notes.txt").native(), std::nullopt},
      {"not UTF-8", workspace_.native() + "\xFF", std::nullopt},
  };
  const fs::path file = root_ / "f.cwd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << c.content;
    EXPECT_EQ(take_folder_file(file), c.folder);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(take_folder_file(root_ / "missing.cwd"), std::nullopt);
  EXPECT_EQ(take_folder_file(""), std::nullopt);
}

}  // namespace
}  // namespace terminal
