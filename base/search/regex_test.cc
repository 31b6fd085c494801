#include "base/search/regex.h"

#include <gtest/gtest.h>

namespace {

using search::RegexMatcher;

TEST(RegexMatcher, FindsTheFirstMatchingLine) {
  const struct {
    const char* pattern;
    const char* text;
    size_t from;
    size_t at;  // npos: none
  } cases[] = {
      {"beta", "alpha\nbeta\ngamma\n", 0, 6},
      {"beta", "alpha\nbeta\ngamma\n", 11, std::string_view::npos},
      {"^g", "alpha\nbeta\ngamma\n", 0, 11},            // ^ is the start of each line
      {"a$", "alpha\nbeta\ngamma\n", 0, 4},             // $ is the end of each line
      {"a$", "alpha\r\nbetx\n", 0, std::string_view::npos},  // the CR stays part of the line
      {"a\\s+b", "xa\nb\n", 0, std::string_view::npos},   // \s does not take the line feed
      {"a[^x]b", "xa\nb\n", 0, std::string_view::npos},   // nor does a negated class
      {"(?s)a.b", "xa\nb\n", 0, std::string_view::npos},  // nor a dot that takes everything
      {"\\Aab", "zz\nab\n", 0, 3},                      // \A is the start of the line
      {"ab\\z", "ab\nzz\n", 0, 0},
      {"(?-m)^b", "a\nb\n", 0, 2},
      {"a\\Cb", "a\nb\naxb\n", 0, 4},
      {"^$", "a\n\nb\n", 0, 2},
      {"^$", "a\n", 0, std::string_view::npos},  // no line after the last line feed
      {"x*", "abc", 0, 0},
      {"(?i)ÄRGER", "kein ärger\n", 0, 0},
      // Patterns with a literal part look for it first, then match the lines that hold it.
      {"foo\\d", "foox\nfoo1\n", 0, 5},
      {"foo\\d", "foox\nfoo1\n", 5, 5},
      {"foo\\d", "foo1\nfoox\n", 5, std::string_view::npos},
      {"(?i)HELLO", "say hello\n", 0, 0},
      {"(?i)kelvin", "x\n\u212Aelvin\n", 0, 2},  // the Kelvin sign folds to k
      {"^abc", "xabc\nabc\n", 0, 5},
      {"ab", "a\nb\n", 0, std::string_view::npos},
      // The Perl classes cover Unicode: letters and digits of any script, and every White_Space character.
      {"^\\w+$", "caf\u00e9\n", 0, 0},
      {"^\\d+$", "x\n\u0661\u0662\n", 0, 2},
      {"^a\\sb$", "a\u00a0b\n", 0, 0},
      {"^a\\sb$", "a\u3000b\n", 0, 0},
      {"^[\\w-]+$", "na\u00efve-word\n", 0, 0},
      {"^[^\\w]+$", "\u00e9\n--\n", 0, 3},
      {"^\\W$", "\u00e9\n!\n", 0, 3},
      {"^\\S+$", "a\u00a0b\nab\n", 0, 5},
      {"^[\\s-z]+$", "q\n-z-\n", 0, 2},  // a '-' beside \s stays a '-'
      // \w is the Unicode word class: letter numbers, alphabetic symbols and the joiners too.
      {"^\\w$", "-\n\u216B\n", 0, 2},
      {"^\\w$", "-\n\u24B6\n", 0, 2},
      {"^a\\wb$", "a-b\na\u200Db\n", 0, 4},
      {"^a\\wb$", "a-b\na\u200Cb\n", 0, 4},
      {"^\\w+$", "\u0928\u092E\u0938\u094D\u200D\u0924\u0947\n", 0, 0},
      {"^\\W$", "\u216B\n\u200D\n!\n", 0, 8},
      {"^[^\\w]$", "\u216B\n!\n", 0, 4},
      {"^[\\w-]+$", "\u2160-\u2161\n", 0, 0},  // a '-' beside the class stays a '-'
      {"^[-\\w]+$", "\u2160-x\n", 0, 0},
      {"(?i)^\\w+$", "\u216B\u217B\n", 0, 0},
      {"^\\Q\\w\\E$", "\u00e9\n\\w\n", 0, 3},  // quoted text stays as written
      {"^\\\\w$", "\u00e9\n\\w\n", 0, 3},    // so does an escaped backslash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
    auto m = RegexMatcher::compile(c.pattern);
    ASSERT_TRUE(m) << m.error_text();
    size_t at = (*m)->find(c.text, c.from);
    if (c.at == std::string_view::npos || at == std::string_view::npos) {
      EXPECT_EQ(at, c.at);
    } else {
      // Any byte of the right line will do: compare the lines' starts.
      auto line_start = [&](size_t i) {
        size_t nl = i == 0 ? std::string_view::npos : std::string_view(c.text).rfind('\n', i - 1);
        return nl == std::string_view::npos ? 0 : nl + 1;
      };
      EXPECT_EQ(line_start(at), line_start(c.at));
    }
  }
}

TEST(RegexMatcher, RefusesWhatCannotBeRead) {
  const struct {
    const char* pattern;
    const char* error_part;
  } cases[] = {
      {"(abc", "missing )"},
      {"a{2,1}", "invalid repetition"},
      {"a\\nb", "line feed"},
      {"a\\x0Ab", "line feed"},
      {"a\\x{a}b", "line feed"},
      {"a\\012b", "line feed"},
      {"a\nb", "line feed"},
      {"\\Qa\nb\\E", "line feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto m = RegexMatcher::compile(c.pattern);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error_text().find(c.error_part), std::string::npos) << m.error_text();
  }
  std::string deep(251, '(');
  deep += "a" + std::string(251, ')');
  EXPECT_FALSE(RegexMatcher::compile(deep));
  std::string ok(250, '(');
  ok += "a" + std::string(250, ')');
  EXPECT_TRUE(RegexMatcher::compile(ok));
}

TEST(RegexMatcher, LineFeedsInsideClassesAreDropped) {
  for (const char* p : {"a[\\n]?b", "\\Q\\n\\E", "[[:space:]]x"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(RegexMatcher::compile(p));
  }
}

TEST(RegexMatcher, HugePatternsAreRefusedNotRun) {
  auto m = RegexMatcher::compile("((((a{100}){100}){100}){100})");
  ASSERT_FALSE(m);
}

}  // namespace
