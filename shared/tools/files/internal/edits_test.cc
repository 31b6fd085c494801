#include "shared/tools/files/internal/edits.h"

#include <gtest/gtest.h>

namespace files {
namespace {

constexpr char kNotThere[] =
    "that text is not there. Read the file and copy the lines exactly, spaces included";

TEST(ReplaceText, FindModeCases) {
  struct Case {
    const char* name;
    const char* text;
    const char* find;
    const char* replace;
    bool all;
    const char* want;  // null: `error`
    uint64_t replacements;
    std::string error;
  } cases[] = {
      {"one occurrence", "a b c", "b", "X", false, "a X c", 1, ""},
      {"empty replace deletes", "a b c", " b", "", false, "a c", 1, ""},
      {"all of them", "x.x.x", "x", "yy", true, "yy.yy.yy", 3, ""},
      {"without overlap", "aaaa", "aa", "b", true, "bb", 2, ""},
      {"twice without all", "ab ab", "ab", "c", false, nullptr, 0,
       "that text appears 2 times. Include enough of the lines around it to name one, set all to replace "
       "every occurrence, or use start_line and end_line"},
      {"same text", "abc", "b", "b", false, nullptr, 0,
       "find and replace are the same text, so there is nothing to do"},
      {"missing in LF", "abc", "z", "y", false, nullptr, 0, kNotThere},
      {"exact match in CRLF file writes the replacement in CRLF", "a\r\nb\r\nc\r\n", "b\r\n", "X\nY\n", false,
       "a\r\nX\r\nY\r\nc\r\n", 1, ""},
      {"uniform match rewrites the whole CRLF file", "a\r\nb\r\nc\r\nd\r\n", "b\nc", "B\nC", false,
       "a\r\nB\r\nC\r\nd\r\n", 1, ""},
      {"exact match in an LF file leaves its CR LF pairs", "a\r\nb\nc\nd\n", "c", "C", false,
       "a\r\nb\nC\nd\n", 1, ""},
      {"uniform match in an LF file writes it all with LF", "a\r\nb\nc\nd\ne\n", "b\r\nc", "X\r\nY", false,
       "a\nX\nY\nd\ne\n", 1, ""},
      {"missing in CRLF", "a\r\nb\r\n", "z", "y", false, nullptr, 0,
       std::string(kNotThere) + " (this file's lines end the Windows way, which is handled for you)"},
      // Near matches that fail part-way: the search goes on from inside them.
      {"a near match that holds the start of the real one", "aaab", "aab", "X", false, "aX", 1, ""},
      {"a near match with a repeated part", "abcabcabd", "abcabd", "X", false, "abcX", 1, ""},
      {"occurrences that overlap count once", "ababa", "aba", "X", true, "Xba", 1, ""},
      {"back to back", "abababab", "abab", "X", true, "XX", 2, ""},
      {"at the very end", "xyzab", "ab", "X", false, "xyzX", 1, ""},
      {"longer than the text", "ab", "abc", "X", false, nullptr, 0, kNotThere},
      {"only its last character differs", "abcd", "abce", "X", false, nullptr, 0, kNotThere},
      {"uniform match after an exact near match", "a\r\na\r\nb\r\n", "a\nb", "X", false, "a\r\nX\r\n", 1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = replace_text(c.text, c.find, c.replace, c.all, detect_line_ending(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(got->text, c.want);
      EXPECT_EQ(got->replacements, c.replacements);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), c.error);
    }
  }
}

// A long text that nearly matches at every position of a longer one. The sizes keep this from being a timing
// test: a search that compares the text looked for afresh at each position (about a million positions, each
// comparing a million characters) takes minutes here and runs into the test's time limit, while a search whose
// time grows with the two texts' sizes, not with their product, takes well under a second.
TEST(ReplaceText, LongNearMatchesEverywhere) {
  const size_t half = size_t{1} << 20;
  const std::string near(half - 1, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool found;
  } cases[] = {
      {"missed", std::string(2 * half, 'a'), false},
      {"found at the end", std::string(2 * half, 'a') + "b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = replace_text(c.text, near + "ab", "X", false, LineEnding::lf);
    if (c.found) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(got->text, std::string(c.text.size() - half - 1, 'a') + "X");
      EXPECT_EQ(got->replacements, 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), kNotThere);
    }
  }
}

TEST(ReplaceLines, LineModeCases) {
  struct Case {
    const char* name;
    const char* text;
    uint64_t start, end;
    const char* replace;
    const char* want;  // null: `error`
    uint64_t replacements;
    const char* error;
  } cases[] = {
      {"one line", "a\nb\nc\n", 2, 0, "X", "a\nX\nc\n", 1, ""},
      {"a replacement ending in LF adds an empty line", "a\nb\nc\n", 2, 0, "X\n", "a\nX\n\nc\n", 1, ""},
      {"end past the last line", "a\nb\nc\n", 2, 100, "Z", "a\nZ\n", 2, ""},
      {"empty replace deletes", "a\nb\nc\n", 1, 2, "", "c\n", 2, ""},
      {"delete all", "a\nb\nc\n", 1, 3, "", "", 3, ""},
      {"no final line break", "a\nb", 2, 2, "B", "a\nB", 1, ""},
      {"CRLF file stays CRLF", "a\r\nb\r\nc\r\n", 1, 0, "X\nY", "X\r\nY\r\nb\r\nc\r\n", 1, ""},
      {"empty file", "", 1, 0, "x", nullptr, 0, "that file has 0 lines, so there is no line 1"},
      {"past the end", "a\nb\nc\n", 9, 1, "x", nullptr, 0, "that file has 3 lines, so there is no line 9"},
      {"end before start", "a\nb\nc\n", 3, 2, "x", nullptr, 0, "end_line 2 is before start_line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = replace_lines(c.text, c.start, c.end, c.replace, detect_line_ending(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(got->text, c.want);
      EXPECT_EQ(got->replacements, c.replacements);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace files
