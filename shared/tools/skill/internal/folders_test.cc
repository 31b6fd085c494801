#include "shared/tools/skill/internal/folders.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/kit/files.h"

namespace skill {
namespace {

namespace fs = std::filesystem;

class SkillFolder : public ::testing::Test {
 protected:
  std::optional<fs::path> data_ = fs::path("/data");
};

TEST_F(SkillFolder, HandlesAndVersions) {
  struct Case {
    std::string handle;
    std::int64_t version;
    std::string folder;  // empty: the error below
    std::string error;
  } cases[] = {
      {"pdf-tools", 3, "/data/.qel/skill/pdf-tools/3", ""},
      {std::string(64, 'a'), 1, "/data/.qel/skill/" + std::string(64, 'a') + "/1", ""},
      {std::string(65, 'a'), 1, "", std::string(65, 'a') + " is not a skill handle"},
      {"-", 1, "/data/.qel/skill/-/1", ""},
      {"a-", 1, "/data/.qel/skill/a-/1", ""},
      {"-a", 1, "/data/.qel/skill/-a/1", ""},
      {"0", 12, "/data/.qel/skill/0/12", ""},
      {"A", 1, "", "A is not a skill handle"},
      {"a_b", 1, "", "a_b is not a skill handle"},
      {"a.b", 1, "", "a.b is not a skill handle"},
      {"a/b", 1, "", "a/b is not a skill handle"},
      {"caf\u00e9", 1, "", "caf\u00e9 is not a skill handle"},
      {"", 1, "", " is not a skill handle"},
      {"a", 0, "", "0 is not a version"},
      {"a", -2, "", "-2 is not a version"},
      {"a", std::numeric_limits<std::int64_t>::min(), "", "-9223372036854775808 is not a version"},
      {"A", 0, "", "A is not a skill handle"},  // the handle is checked first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle + " " + std::to_string(c.version));
    auto got = skill_folder(data_, c.handle, c.version);
    if (!c.folder.empty()) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(got->native(), c.folder);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), c.error);
    }
  }
}

TEST_F(SkillFolder, WithoutADataFolderAValidRequestIsRefused) {
  data_.reset();
  EXPECT_EQ(skill_folder(data_, "a", 1).error_text(), "this installation has no state directory");
  EXPECT_EQ(skill_folder(data_, "A", 1).error_text(), "A is not a skill handle");
  EXPECT_EQ(skill_folder(data_, "a", 0).error_text(), "0 is not a version");
}

TEST(PackagePath, NamesAreJoinedAndEscapesRefused) {
  struct Case {
    std::string relative;
    std::string joined;  // empty: refused as outside the package
  } cases[] = {
      {"bin/run.py", "/base/bin/run.py"},
      {"bin\\run.py", "/base/bin/run.py"},
      {"bin//./run.py", "/base/bin/run.py"},
      {"lib/", "/base/lib"},
      {"a/.", "/base/a"},
      {".hidden/x", "/base/.hidden/x"},
      {"a..b/c", "/base/a..b/c"},
      {"ab:c", "/base/ab:c"},
      {"../x", ""},
      {"a/../b", ""},
      {"a\\..", ""},
      {"./a", ""},
      {".\\a", ""},
      {".", ""},
      {"/etc/x", ""},
      {"\\x", ""},
      {"//server/share/x", ""},
      {"\\\\?\\C:\\x", ""},
      {"C:\\x", ""},
      {"x:y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = package_path("/base", c.relative);
    if (!c.joined.empty()) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(got->native(), c.joined);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), c.relative + " is not a path inside the package");
    }
  }
  EXPECT_EQ(package_path("/base", "").error_text(), "a file with no name");
}

}  // namespace
}  // namespace skill
