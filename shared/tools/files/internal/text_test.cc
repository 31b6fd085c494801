#include "shared/tools/files/internal/text.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "shared/tools/files/testing/test_folder.h"

namespace files {
namespace {

TEST(ContentHash, IsTheFirstEightBytesOfTheDigestInLowerCaseHex) {
  struct Case {
    std::string text;
    std::string hash;
  } cases[] = {
      {"", "e3b0c44298fc1c14"},
      {"abc", "ba7816bf8f01cfea"},
      {"\xEF\xBF\xBD", "83d544ccc223c057"},  // U+FFFD alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_hash(c.text), c.hash);
  }
}

TEST(LineEnding, CrLfWhenItsPairsAreAtLeastHalfOfAllLineFeeds) {
  struct Case {
    const char* text;
    LineEnding style;
  } cases[] = {
      {"", LineEnding::lf},
      {"a\nb\n", LineEnding::lf},
      {"a\r\nb\r\nc\n", LineEnding::crlf},    // 2 pairs, 3 LF: 4 >= 3
      {"a\r\nb\nc\nd\n", LineEnding::lf},      // 1 pair, 4 LF: 2 < 4
      {"a\r\nb\n", LineEnding::crlf},          // 1 pair, 2 LF: 2 >= 2
      {"a\rb\rc", LineEnding::lf},             // lone CR is an ordinary character
      {"a\r\r\nb", LineEnding::crlf},
      {"one line\r\n", LineEnding::crlf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(detect_line_ending(c.text), c.style);
  }
}

TEST(LineEnding, ConversionRewritesEveryLineBreakAndLeavesLoneCr) {
  struct Case {
    const char* text;
    LineEnding style;
    const char* want;
  } cases[] = {
      {"a\r\nb\nc", LineEnding::lf, "a\nb\nc"},
      {"a\r\nb\nc", LineEnding::crlf, "a\r\nb\r\nc"},
      {"a\rb\n", LineEnding::crlf, "a\rb\r\n"},
      {"a\r\r\n", LineEnding::lf, "a\r\n"},
      {"", LineEnding::crlf, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(to_line_ending(c.text, c.style), c.want);
  }
}

TEST(CountLines, FinalLineBreakStartsNoFurtherLine) {
  struct Case {
    const char* text;
    uint64_t lines;
  } cases[] = {
      {"", 0}, {"\n", 1}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\n\n", 2}, {"a\r\nb\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(count_lines(c.text), c.lines);
  }
}

TEST(LineWindow, TakesTheAskedLinesWithoutTheirLineEnds) {
  struct Case {
    const char* text;
    uint64_t from, limit;
    const char* content;
    uint64_t count, total;
  } cases[] = {
      {"", 1, 10, "", 0, 0},
      {"", 7, 10, "", 0, 0},
      {"\n", 1, 10, "", 1, 1},
      {"a\nb\nc", 1, 10, "a\nb\nc", 3, 3},
      {"a\nb\nc\n", 2, 10, "b\nc", 2, 3},
      {"a\nb\nc\n", 2, 1, "b", 1, 3},
      {"a\r\nb\r\nc\r\n", 1, 10, "a\nb\nc", 3, 3},
      {"a\rb\nc\r", 1, 10, "a\rb\nc\r", 2, 2},  // a CR not before LF stays, also at the end
      {"a\nb", 5, 10, "", 0, 2},
      {"a\n\n\nb", 2, 2, "\n", 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " from " + std::to_string(c.from));
    LineWindow w = line_window(c.text, c.from, c.limit, 1000);
    EXPECT_EQ(w.content, c.content);
    EXPECT_EQ(w.count, c.count);
    EXPECT_EQ(w.total, c.total);
    EXPECT_FALSE(w.cut);
  }
}

TEST(LineWindow, CutsAtACharacterBoundaryButCountsTheWholeWindow) {
  // "é" is two bytes: a cut after 5 bytes of "aé\né\né" must not split one.
  LineWindow w = line_window("a\xC3\xA9\n\xC3\xA9\n\xC3\xA9\n", 1, 10, 5);
  EXPECT_EQ(w.content, "a\xC3\xA9\n");
  EXPECT_TRUE(w.cut);
  EXPECT_EQ(w.count, 3u);
  EXPECT_EQ(w.total, 3u);

  LineWindow exact = line_window("abc\ndef", 1, 10, 7);
  EXPECT_EQ(exact.content, "abc\ndef");
  EXPECT_FALSE(exact.cut);
}

TEST(CutAtCharBoundary, NeverEndsInsideASequence) {
  const std::string text = "ab\xE2\x82\xAC";  // "ab€"
  EXPECT_EQ(cut_at_char_boundary(text, 5), text);
  EXPECT_EQ(cut_at_char_boundary(text, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(text, 3), "ab");
  EXPECT_EQ(cut_at_char_boundary(text, 2), "ab");
  EXPECT_EQ(cut_at_char_boundary(text, 0), "");
}

class ReadText : public ::testing::Test {
 protected:
  testing::TestFolder folder_;
};

TEST_F(ReadText, DecodesLossilyAndKeepsEverythingElse) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"\xEF\xBB\xBFhi\r\n", "\xEF\xBB\xBFhi\r\n"},  // the byte-order mark and CR LF stay
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut-off sequence is one replacement
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto path = folder_.write("t.txt", c.bytes);
    auto got = read_text(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), c.text);
  }
}

TEST_F(ReadText, LooksForNulOnlyInTheFirst8192Bytes) {
  std::string at_8192(8192, 'x');
  at_8192[8191] = '\0';
  auto refused = read_text(folder_.write("nul.bin", at_8192));
  ASSERT_TRUE(std::holds_alternative<tools::ToolOutcome>(refused));
  const auto& outcome = std::get<tools::ToolOutcome>(refused);
  EXPECT_EQ(outcome.kind, "denied");
  EXPECT_EQ(outcome.message,
            (folder_.path() / "nul.bin").string() + " is not a text file, so there is nothing here to read as text");

  std::string at_8193(8193, 'x');
  at_8193[8192] = '\0';
  auto read = read_text(folder_.write("late.txt", at_8193));
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), at_8193);
}

// Only a regular file is read: nothing else is a file here, and a pipe or a device would be waited on, or
// read without end. A folder fails with the system's text for it.
TEST_F(ReadText, WhatIsNotAFileIsABadArgumentOtherFailuresAreFailed) {
  namespace fs = std::filesystem;
  folder_.write("plain", "x");
  const fs::path pipe = folder_.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink("pipe", folder_.path() / "to-pipe");
  struct Case {
    std::string name;
    fs::path path;
    std::string kind, message;
  } cases[] = {
      {"missing", folder_.path() / "nope.txt", "bad_arguments", " is not a file on this computer"},
      {"through a file", folder_.path() / "plain" / "inside.txt", "bad_arguments", " is not a file on this computer"},
      {"a pipe with no writer", pipe, "bad_arguments", " is not a file on this computer"},
      {"a link to a pipe", folder_.path() / "to-pipe", "bad_arguments", " is not a file on this computer"},
      {"a device without end", "/dev/zero", "bad_arguments", " is not a file on this computer"},
      {"a folder", folder_.path(), "failed", " could not be read: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_text(c.path);
    ASSERT_TRUE(std::holds_alternative<tools::ToolOutcome>(read));
    EXPECT_EQ(std::get<tools::ToolOutcome>(read).kind, c.kind);
    EXPECT_EQ(std::get<tools::ToolOutcome>(read).message, c.path.string() + c.message);
  }
}

}  // namespace
}  // namespace files
