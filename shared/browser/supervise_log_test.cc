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

// What the file at `path` holds, "(none)" when it cannot be read.
std::string text_at(const fs::path& path) {
  kit::Result<std::string> text = kit::read_file(path);
  return text ? *text : "(none)";
}

// The size of the file at `path`, 0 for none (or a folder, which holds no log bytes).
std::uint64_t bytes_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
}

// With a limit of 200 bytes and pieces of 60, a new file cannot be started when the fourth piece comes; the cause is
// taken away after the fifth. Writing stops at the fourth piece and what comes is dropped: the sixth, within a
// limit's worth of dropped bytes, is not a try (nor a system call); the seventh starts the new file, which opens
// by saying what was dropped. Neither file ever holds more than the limit.
TEST(BrowserLog, StopsWritingWhileNoNewFileCanBeStarted) {
  struct Case {
    const char* name;
    bool folder_at_previous;  // browser.log.1 is a folder: every rename fails
    bool refuse_second_open;  // the new browser.log cannot be opened, after the rename went through
    int opens;                // tries to open a file, the first one included
  };
  const Case cases[] = {
      {"browser.log.1 is a folder", true, false, 2},
      {"the new file cannot be opened", false, true, 3},
  };
  constexpr std::uint64_t kLimit = 200;
  const std::string note =
      "(180 bytes of the browser's output were dropped: no new log file could be started)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    const fs::path path = dir.path() / "browser.log";
    if (c.folder_at_previous) {
      ASSERT_TRUE(fs::create_directory(previous_log(path)));
    }
    int opens = 0;
    bool refusing = c.refuse_second_open;
    auto open_file = [&](const fs::path& p) -> kit::Result<proc::Fd> {
      ++opens;
      if (opens == 2 && refusing) return kit::error("refused by the test");
      return proc::open_for_append(p);
    };
    kit::Result<BrowserLog> log = BrowserLog::open(path, kLimit, open_file);
    ASSERT_TRUE(log) << log.error_text();
    std::string written;
    for (char piece = 'a'; piece <= 'g'; ++piece) {
      if (piece == 'f') {
        // The cause is gone; nothing is tried before the next write past the limit.
        if (c.folder_at_previous) fs::remove(previous_log(path));
        refusing = false;
      }
      log->append(std::string(60, piece));
      EXPECT_LE(bytes_at(path), kLimit) << piece;
      EXPECT_LE(bytes_at(previous_log(path)), kLimit) << piece;
      if (piece <= 'c') written += std::string(60, piece);
      if (piece == 'f') {
        EXPECT_EQ(opens, c.opens - 1);
      }
    }
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(text_at(path), note + std::string(60, 'g'));
    EXPECT_EQ(log->size(), note.size() + 60);
    EXPECT_EQ(text_at(previous_log(path)), written);
  }
}

// A new file that starts after a stop has room for the note only beside its first piece; without room the count
// waits for the next new file.
TEST(BrowserLog, TellsWhatWasDroppedInTheFirstNewFileWithRoomForIt) {
  tests::TempDir dir;
  const fs::path path = dir.path() / "browser.log";
  ASSERT_TRUE(fs::create_directory(previous_log(path)));
  constexpr std::uint64_t kLimit = 100;
  kit::Result<BrowserLog> log = BrowserLog::open(path, kLimit);
  ASSERT_TRUE(log) << log.error_text();
  log->append(std::string(100, 'a'));
  log->append("dropped");  // the rename fails: writing stops
  fs::remove(previous_log(path));
  log->append(std::string(100, 'b'));  // a new file, full at once: no room for the note
  EXPECT_EQ(text_at(path), std::string(100, 'b'));
  log->append("c");
  EXPECT_EQ(text_at(path),
            "(7 bytes of the browser's output were dropped: no new log file could be started)\nc");
}

// A full file removed from outside needs no rename: the new one is started all the same, instead of the writing
// going on into the removed file, where nothing bounds it and nobody can read it.
TEST(BrowserLog, StartsANewFileWhenTheFullOneWasRemoved) {
  tests::TempDir dir;
  const fs::path path = dir.path() / "browser.log";
  kit::Result<BrowserLog> log = BrowserLog::open(path, 10);
  ASSERT_TRUE(log) << log.error_text();
  log->append("0123456789");
  ASSERT_TRUE(fs::remove(path));
  log->append("x");
  EXPECT_EQ(text_at(path), "x");
  EXPECT_FALSE(fs::exists(previous_log(path)));
  EXPECT_EQ(log->size(), 1u);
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
