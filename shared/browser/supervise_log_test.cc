#include "shared/browser/supervise_log.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kit/files.h"
#include "tests/temp_dir.h"

namespace browser::supervise {
namespace {

namespace fs = std::filesystem;

// With a limit of 10 bytes: what the files hold after the pieces were appended.
TEST(BrowserLog, StaysWithinItsLimitKeepingOnePreviousFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;    // browser.log at the start
    std::optional<std::string> previous;  // browser.log.1 at the start
    std::vector<std::string> pieces;
    std::string current;
    std::optional<std::string> kept;  // browser.log.1 at the end
  };
  const Case cases[] = {
      {"at the limit", std::nullopt, std::nullopt, {"12345", "abcde"}, "12345abcde", std::nullopt},
      {"one byte over", "12345", std::nullopt, {"abcde", "f"}, "f", "12345abcde"},
      {"an earlier previous file is replaced", "", "old", {"0123456789", "x"}, "x", "0123456789"},
      {"a piece longer than the limit alone", std::nullopt, std::nullopt, {std::string(25, 'l')},
       std::string(25, 'l'), std::nullopt},
      {"a file already over the limit", "full file 12", std::nullopt, {"a"}, "a", "full file 12"},
      {"nothing to append", "full file 12", std::nullopt, {""}, "full file 12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    const fs::path path = dir.path() / "browser.log";
    if (c.before) {
      ASSERT_TRUE(kit::write_file(path, *c.before));
    }
    if (c.previous) {
      ASSERT_TRUE(kit::write_file(previous_log(path), *c.previous));
    }
    kit::Result<BrowserLog> log = BrowserLog::open(path, 10);
    ASSERT_TRUE(log) << log.error_text();
    for (const std::string& piece : c.pieces) log->append(piece);
    kit::Result<std::string> current = kit::read_file(path);
    EXPECT_EQ(current ? *current : "(none)", c.current);
    EXPECT_EQ(log->size(), c.current.size());
    kit::Result<std::string> kept = kit::read_file(previous_log(path));
    EXPECT_EQ(kept ? std::optional<std::string>(*kept) : std::nullopt, c.kept);
  }
}

TEST(BrowserLog, OpeningReportsTheSystemsText) {
  tests::TempDir dir;
  ASSERT_TRUE(kit::write_file(dir.path() / "file", "x"));
  kit::Result<BrowserLog> log = BrowserLog::open(dir.path() / "file" / "browser.log", 10);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error_text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace browser::supervise
