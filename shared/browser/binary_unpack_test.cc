#include "shared/browser/binary_unpack.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shared/browser/testing/test_archive.h"
#include "base/kit/files.h"
#include "tests/temp_dir.h"

namespace browser::binary {
namespace {
namespace fs = std::filesystem;
using testing::Entry;

TEST(UnpackNames, EntryNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"top/a.txt", true},
      {"top/", true},
      {"top\\sub\\b", true},
      {"top/sub/../file", true},
      {"top/./file", true},
      {"../evil", false},
      {"top/../../evil", false},
      {"top/../other/x", false},  // would land beside the staging folder
      {"/etc/passwd", false},
      {"\\top\\x", false},
      {"C:/top/x", false},
      {"c:top", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_name(c.name), c.safe);
  }
  EXPECT_FALSE(is_safe_name(std::string_view("top/a\0b", 7)));
}

TEST(UnpackNames, LinkTargets) {
  struct Case {
    const char* name;
    const char* target;
    bool safe;
  } cases[] = {
      {"top/lib/a.so", "b.so", true},
      {"top/lib/a.so", "../other/b.so", true},
      {"top/a", "sub/../b", true},
      {"top/a", "../b", false},
      {"top/lib/a", "../../b", false},
      {"top/a", "/usr/lib/b", false},
      {"top/a", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
    EXPECT_EQ(is_safe_link(c.name, c.target), c.safe);
  }
}

class UnpackTest : public ::testing::Test {
 protected:
  // Writes the archive of `entries` and unpacks it into the staging folder.
  kit::Status unpack_entries(const std::vector<Entry>& entries) {
    std::string bytes = testing::make_zip(entries, dir_.path() / "scratch.zip");
    EXPECT_TRUE(kit::write_file(archive_, bytes));
    return unpack(archive_, staging_);
  }
  bool staging_is_empty() { return fs::is_empty(staging_); }

  tests::TempDir dir_;
  fs::path archive_ = dir_.path() / "browser.zip";
  fs::path staging_ = dir_.path() / "work" / "out";
};

TEST_F(UnpackTest, TheTopLevelFolderGoesAndModesOfProgramsStay) {
  auto done = unpack_entries({{"top/"},
                              {"top/chrome-headless-shell", "#!/bin/sh\n", S_IFREG | 0755},
                              {"top/lib/data.pak", "pak", S_IFREG | 0644},
                              {"top/nested/deeper/file.txt", "deep"}});
  ASSERT_TRUE(done) << done.error_text();
  EXPECT_EQ(*kit::read_file(staging_ / "chrome-headless-shell"), "#!/bin/sh\n");
  EXPECT_EQ(*kit::read_file(staging_ / "lib" / "data.pak"), "pak");
  EXPECT_EQ(*kit::read_file(staging_ / "nested" / "deeper" / "file.txt"), "deep");
  EXPECT_FALSE(fs::exists(staging_ / "top"));
  auto perms = fs::status(staging_ / "chrome-headless-shell").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(staging_ / "lib" / "data.pak").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UnpackTest, RefusedArchivesWriteNothing) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"empty", {}, "the download is empty"},
      {"two top-level folders",
       {{"a/x", "1"}, {"b/y", "2"}},
       "the download holds 2 top level folders and this expects one; it is not the archive this knows how to unpack"},
      {"tops differing in case",
       {{"top/x", "1"}, {"Top/y", "2"}},
       "the download holds 2 top level folders and this expects one; it is not the archive this knows how to unpack"},
      {"a ../ entry last", {{"top/a", "1"}, {"top/../../evil", "2"}}, "the download holds a file with a name that is not a path"},
      {"an absolute entry", {{"top/a", "1"}, {"/tmp/evil", "2"}}, "the download holds a file with a name that is not a path"},
      {"a drive entry", {{"top/a", "1"}, {"C:/evil", "2"}}, "the download holds a file with a name that is not a path"},
      {"a link out of the folder",
       {{"top/a", "1"}, {"top/link", "../../etc/passwd", S_IFLNK | 0777}},
       "the download holds a file with a name that is not a path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging_);
    auto done = unpack_entries(c.entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error_text(), c.error);
    EXPECT_TRUE(staging_is_empty());
  }
}

TEST_F(UnpackTest, ALinkInsideTheFolderIsWrittenAsAFile) {
  auto done = unpack_entries({{"top/lib/a.so", "A"}, {"top/lib/b.so", "a.so", S_IFLNK | 0777}});
  ASSERT_TRUE(done) << done.error_text();
  EXPECT_FALSE(fs::is_symlink(staging_ / "lib" / "b.so"));
  EXPECT_EQ(*kit::read_file(staging_ / "lib" / "b.so"), "a.so");
}

TEST_F(UnpackTest, UnreadableDownloads) {
  auto missing = unpack(dir_.path() / "nothing.zip", staging_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text().rfind("the download could not be read: No such file or directory", 0), 0u);

  ASSERT_TRUE(kit::write_file(archive_, "this is not a zip file at all"));
  auto not_zip = unpack(archive_, staging_);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error_text().rfind("the download is not readable: ", 0), 0u);
}

TEST_F(UnpackTest, ADamagedEntryIsNamed) {
  const std::string marker = "the contents whose checksum is stored";
  std::string bytes = testing::make_zip({{"top/good", "ok"}, {"top/bad", marker, 0, true}}, dir_.path() / "s.zip");
  auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'T';
  ASSERT_TRUE(kit::write_file(archive_, bytes));
  auto done = unpack(archive_, staging_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error_text().rfind("bad could not be written: ", 0), 0u) << done.error_text();
}

}  // namespace
}  // namespace browser::binary
