#include "shared/tools/files/internal/reads.h"

#include <gtest/gtest.h>

#include "shared/tools/files/testing/test_folder.h"

namespace files {
namespace {

namespace fs = std::filesystem;

class Reads : public testing::FileToolsTest {};

TEST_F(Reads, RecordsPerConversationAndNeverForConversationZero) {
  remember_read(5, "/a/b.txt");
  remember_read(0, "/a/zero.txt");
  EXPECT_TRUE(was_read(5, "/a/b.txt"));
  EXPECT_TRUE(was_read(5, "/a//./b.txt"));
  EXPECT_FALSE(was_read(6, "/a/b.txt"));
  EXPECT_FALSE(was_read(0, "/a/zero.txt"));
  EXPECT_FALSE(was_read(5, "/a/B.txt"));
}

TEST_F(Reads, A65thConversationEvictsTheSmallestNumber) {
  for (int64_t c = -10; c < 54; ++c) {
    if (c != 0) remember_read(c, "/f");
  }
  remember_read(54, "/f");  // 64 held: -10..-1 and 1..54
  EXPECT_TRUE(was_read(-10, "/f"));
  remember_read(100, "/f");
  EXPECT_FALSE(was_read(-10, "/f"));
  EXPECT_TRUE(was_read(-9, "/f"));
  EXPECT_TRUE(was_read(100, "/f"));
  remember_read(54, "/g");  // a conversation already held evicts nothing
  EXPECT_TRUE(was_read(-9, "/f"));
}

TEST_F(Reads, A513thPathLeavesOnlyItself) {
  for (int i = 0; i < 512; ++i) remember_read(7, "/f" + std::to_string(i));
  EXPECT_TRUE(was_read(7, "/f0"));
  EXPECT_TRUE(was_read(7, "/f511"));
  remember_read(7, "/f0");  // a full set is emptied even for a key it holds
  EXPECT_TRUE(was_read(7, "/f0"));
  EXPECT_FALSE(was_read(7, "/f1"));
}

TEST_F(Reads, KeyIsTheCanonicalFormOrThePathItself) {
  auto file = folder_.write("dir/real.txt", "x");
  fs::create_symlink(file, folder_.path() / "link.txt");
  const fs::path through_link = folder_.path() / "dir" / ".." / "link.txt";
  EXPECT_EQ(read_key(through_link), fs::canonical(file));
  const fs::path missing = folder_.path() / "dir" / ".." / "missing.txt";
  EXPECT_EQ(read_key(missing), missing);
}

}  // namespace
}  // namespace files
