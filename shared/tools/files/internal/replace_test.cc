#include "shared/tools/files/internal/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/tools/files/internal/test_folder.h"

namespace files {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public testing::Test {
 protected:
  // Names in the folder other than `keep`: temporary files left behind would show here.
  std::vector<std::string> others(const std::string& keep) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename());
    }
    return names;
  }
  TestFolder folder_;
};

TEST_F(ReplaceFile, CreatesAndReplacesLeavingNoTemporaryFile) {
  auto path = folder_.path() / "a.txt";
  ASSERT_TRUE(replace_file(path, "first"));
  EXPECT_EQ(folder_.read("a.txt"), "first");
  ASSERT_TRUE(replace_file(path, ""));
  EXPECT_EQ(folder_.read("a.txt"), "");
  EXPECT_TRUE(others("a.txt").empty());
}

TEST_F(ReplaceFile, KeepsTheFilesMode) {
  auto path = folder_.write("script.sh", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
  ASSERT_TRUE(replace_file(path, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(folder_.read("script.sh"), "new");
}

TEST_F(ReplaceFile, WritesThroughALinkAndKeepsTheLink) {
  auto real = folder_.write("real.txt", "old");
  fs::create_symlink("real.txt", folder_.path() / "link.txt");
  ASSERT_TRUE(replace_file(folder_.path() / "link.txt", "new"));
  EXPECT_TRUE(fs::is_symlink(folder_.path() / "link.txt"));
  EXPECT_EQ(folder_.read("real.txt"), "new");
}

TEST_F(ReplaceFile, NoSiblingFileMeansNoWrite) {
  // The process folder takes no new entries: the file is left as it is rather than written in place.
  const fs::path comm = "/proc/self/comm";
  std::string before = [&] {
    std::ifstream in(comm);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  auto written = replace_file(comm, "renamed\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error_text(), "No such file or directory (os error 2)");
  std::ifstream in(comm);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
}

TEST_F(ReplaceFile, APipeIsWrittenInPlace) {
  const fs::path pipe = folder_.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(replace_file(pipe, "through"));
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 7);
  EXPECT_STREQ(got, "through");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST_F(ReplaceFile, FailureLeavesTheFolderAsItWas) {
  fs::create_directory(folder_.path() / "dir");
  auto over_folder = replace_file(folder_.path() / "dir", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error_text(), "Is a directory (os error 21)");

  folder_.write("plain", "keep");
  auto under_file = replace_file(folder_.path() / "plain" / "x.txt", "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error_text(), "Not a directory (os error 20)");
  EXPECT_EQ(folder_.read("plain"), "keep");
  EXPECT_EQ(others("dir").size(), 1u);  // only "plain"
}

}  // namespace
}  // namespace files
