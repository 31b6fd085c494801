#include "base/kit/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/file_flags.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  tests::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST(ErrnoText, SystemDescriptionWithItsNumber) {
  EXPECT_EQ(kit::errno_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(kit::errno_text(std::make_error_code(std::errc::not_a_directory)), "Not a directory (os error 20)");
}

TEST_F(Files, WriteAtomicallyCreatesFoldersAndReplaces) {
  fs::path target = dir_ / "a" / "b" / "remote-phones.json";
  ASSERT_TRUE(kit::write_atomically(target, "first"));
  EXPECT_EQ(read(target), "first");
  ASSERT_TRUE(kit::write_atomically(target, std::string("se\0cond", 7)));
  EXPECT_EQ(read(target), std::string("se\0cond", 7));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "remote-phones.partial"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);
}

TEST_F(Files, WriteAtomicallyWithAModeCreatesTheFileWithIt) {
  fs::path target = dir_ / "remote-identity";
  // A partial file left behind with wider permissions is not reused as it is.
  ASSERT_TRUE(kit::write_file(dir_ / "remote-identity.partial", "old"));
  ::chmod((dir_ / "remote-identity.partial").c_str(), 0644);
  ASSERT_TRUE(kit::write_atomically(target, "secret", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(target), "secret");
  EXPECT_FALSE(fs::exists(dir_ / "remote-identity.partial"));
}

TEST_F(Files, WriteAtomicallyErrors) {
  EXPECT_EQ(kit::write_atomically("remote-identity", "x").error_text(), "a file with no directory");
  EXPECT_EQ(kit::write_atomically("/", "x").error_text(), "a file with no directory");

  // A folder that cannot be made because a file stands in its way (tests run as root).
  ASSERT_TRUE(kit::write_atomically(dir_ / "plain", "x"));
  auto under_file = kit::write_atomically(dir_ / "plain" / "sub" / "f", "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error_text(), "Not a directory (os error 20)");

  // The rename fails over a folder, and the partial file does not stay behind.
  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inside");
  auto over_folder = kit::write_atomically(dir_ / "taken", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error_text(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir_ / "taken.partial"));
}

// A folder that takes new names but refuses removals and renames (append-only): the file cannot be replaced
// there, and no partial file is made that could never be removed again.
TEST_F(Files, WriteAtomicallyInAFolderThatRefusesRemovalsLeavesNothing) {
  const fs::path folder = dir_ / "append-only";
  fs::create_directory(folder);
  ASSERT_TRUE(kit::write_file(folder / "remote-phones.json", "old"));
  tests::FileFlag append_only(folder, FS_APPEND_FL);
  if (!append_only.held()) GTEST_SKIP() << "this file system has no append-only folders";
  for (const char* name : {"remote-phones.json", "remote-identity"}) {
    SCOPED_TRACE(name);
    auto written = kit::write_atomically(folder / name, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error_text(), "Operation not permitted (os error 1)");
  }
  EXPECT_EQ(read(folder / "remote-phones.json"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace

namespace {

TEST(ReadWriteFile, RoundTripAndErrors) {
  tests::TempDir temp;
  const auto& dir = temp.path();
  auto file = dir / "a.json";
  ASSERT_TRUE(kit::write_file(file, "long first text"));
  ASSERT_TRUE(kit::write_file(file, "short"));  // truncates
  EXPECT_EQ(*kit::read_file(file), "short");
  auto missing = kit::read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(kit::write_file(file / "under-a-file", "x"));
}

TEST(WriteAll, WholeThroughShortWritesAndTheErrorOfAFailedOne) {
  // A pipe takes less than the text at once, so the text goes out in several writes.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(kit::write_all(ends[1], text), 0);
  ::close(ends[1]);
  reader.join();
  EXPECT_EQ(got, text);
  // The reading end cannot be written.
  EXPECT_EQ(kit::write_all(ends[0], "x"), EBADF);
  ::close(ends[0]);
}

}  // namespace
