#include "shared/tools/files/internal/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shared/tools/files/testing/test_folder.h"

namespace files {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  // Names in the folder other than `keep`: temporary files left behind would show here.
  std::vector<std::string> others(const std::string& keep) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename());
    }
    return names;
  }
  testing::TestFolder folder_;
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

// The folder of the thread's name takes no new names, while the name itself is writable.
TEST_F(ReplaceFile, AFolderThatTakesNoSiblingMeansAWriteInPlace) {
  const fs::path comm = "/proc/thread-self/comm";
  auto read = [&] {
    std::ifstream in(comm);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = read();  // the name and a line feed that reading adds
  auto written = replace_file(comm, "renamed");
  EXPECT_TRUE(written) << written.error_text();
  EXPECT_EQ(read(), "renamed\n");
  ASSERT_TRUE(replace_file(comm, before.substr(0, before.size() - 1)));
  EXPECT_EQ(read(), before);
}

// What the file had stays with it: owner and group (this process may run as root on a user's file), mode,
// extended attributes, and its other names.
TEST_F(ReplaceFile, TheFileKeepsWhatItHad) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another user needs root";
  auto stat_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  };
  auto attribute = [](const fs::path& path) {
    char value[32] = {};
    ssize_t n = ::getxattr(path.c_str(), "user.origin", value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> give;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"owner and group",
       [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0); },
       [&](const fs::path& p) {
         EXPECT_EQ(stat_of(p).st_uid, 1234u);
         EXPECT_EQ(stat_of(p).st_gid, 5678u);
       }},
      {"set-user-ID mode of another user",
       [](const fs::path& p) {
         ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
         ASSERT_EQ(::chmod(p.c_str(), 04750), 0);
       },
       [&](const fs::path& p) {
         EXPECT_EQ(stat_of(p).st_mode & 07777, 04750u);
         EXPECT_EQ(stat_of(p).st_uid, 1234u);
       }},
      {"an extended attribute",
       [](const fs::path& p) { ASSERT_EQ(::setxattr(p.c_str(), "user.origin", "mail", 4, 0), 0); },
       [&](const fs::path& p) { EXPECT_EQ(attribute(p), "mail"); }},
      {"another name",
       [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".twin"); },
       [&](const fs::path& p) {
         EXPECT_EQ(folder_.read(p.filename().string() + ".twin"), "new");
         EXPECT_EQ(stat_of(p).st_ino, stat_of(p.string() + ".twin").st_ino);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(++n);
    auto path = folder_.write(name, "old");
    c.give(path);
    auto written = replace_file(path, "new");
    ASSERT_TRUE(written) << written.error_text();
    EXPECT_EQ(folder_.read(name), "new");
    c.check(path);
  }
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == "f4.twin" ? ".twin" : "") << entry.path();
  }
}

// A process that may not give a file away writes another user's file in place, so that it stays theirs.
TEST_F(ReplaceFile, AnotherUsersFileStaysTheirs) {
  ASSERT_EQ(::geteuid(), 0u) << "acting as another user needs root";
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0777), 0);
  auto path = folder_.write("theirs.txt", "old");
  ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool done = ::setgid(65534) == 0 && ::setuid(65534) == 0 && replace_file(path, "new");
    std::_Exit(done ? 0 : 1);  // the folder is the parent's to remove
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(folder_.read("theirs.txt"), "new");
  EXPECT_TRUE(others("theirs.txt").empty());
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
  // With no reader there is nothing to wait for.
  auto no_reader = replace_file(pipe, "lost");
  ASSERT_FALSE(no_reader);
  EXPECT_EQ(no_reader.error_text(), "No such device or address (os error 6)");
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
