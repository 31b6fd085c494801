#include "base/search/glob.h"

#include <gtest/gtest.h>

namespace {

using search::Glob;
using search::GlobOptions;

constexpr GlobOptions kTool{};                                                       // wildcards span `/`
constexpr GlobOptions kIgnore{.literal_separator = true, .backslash_escape = true};  // ignore-file rules

struct Case {
  const char* pattern;
  GlobOptions options;
  const char* path;
  bool matches;
};

TEST(Glob, MatchesWholePaths) {
  const Case cases[] = {
      {"*.txt", kTool, "a.txt", true},
      {"*.txt", kTool, "deep/er/a.txt", true},  // a star spans folders in the tools' globs
      {"*.txt", kIgnore, "deep/a.txt", false},  // ...but not in ignore rules
      {"*.txt", kTool, "a.txt.bak", false},     // anchored at both ends
      {"a.txt", kTool, "a.txt", true},
      {"a.txt", kTool, "sub/a.txt", false},
      {"**/*.TXT", kTool, "a.txt", false},  // case-sensitive
      {"**/*.txt", kTool, "a.txt", true},
      {"**/*.txt", kIgnore, "x/y/a.txt", true},
      {"**", kIgnore, "x/y/z", true},
      {"**", kIgnore, "top", true},
      {"**/**", kIgnore, "top", true},
      {"**/**/*", kIgnore, "top", true},  // double stars in a row still allow no folder at all
      {"**/**/*", kIgnore, "x/y/top", true},
      {"a/**/**/b", kIgnore, "a/b", true},
      {"**/**/*.txt", kTool, "a.txt", true},
      {"src/**", kIgnore, "src/a/b", true},
      {"src/**", kIgnore, "srcx/a", false},
      {"a/**/b", kIgnore, "a/b", true},
      {"a/**/b", kIgnore, "a/x/y/b", true},
      {"a/**/b", kIgnore, "ab", false},
      {"a**b", kIgnore, "axxb", true},  // not a whole component: two stars
      {"a**b", kIgnore, "ax/xb", false},
      {"src\\*.rs", kTool, "src/main.rs", true},  // backslash is a separator in the tools' globs
      {"src\\*.rs", kTool, "src\\main.rs", false},
      {"\\*", kIgnore, "*", true},  // ...and an escape in ignore rules
      {"\\*", kIgnore, "a", false},
      {"?.c", kTool, "a.c", true},
      {"?.c", kTool, "é.c", true},  // one character, not one byte
      {"?.c", kTool, "ab.c", false},
      {"caf\xe9.txt", kTool, "caf\xe9.txt", true},  // bytes that are not UTF-8 match the same bytes...
      {"*\xe9.txt", kTool, "caf\xe9.txt", true},
      {"c?f\xe9*", kTool, "caf\xe9.txt", true},
      {"caf[\xe0-\xef].txt", kTool, "caf\xe9.txt", true},
      {"*\xe9.txt", kTool, "caf\xff.txt", false},  // ...and no others
      {"c?f\xe9*", kTool, "caf\xff.txt", false},
      {"c?f\xe9*", kTool, "caf\u00e9.txt", false},
      {"c?f\u00e9*", kTool, "caf\xe9.txt", false},
      {"caf?.txt", kTool, "caf\xe9.txt", true},  // a wildcard takes a byte that is not UTF-8 as a character
      {"***/x", kIgnore, "a/b/x", true},          // a run of stars reads as two
      {"a/***", kIgnore, "a/b/x", true},
      {"a***b", kIgnore, "ax/xb", false},
      {"?", kIgnore, "/", false},
      {"?", kTool, "/", true},
      {"[abc].h", kTool, "b.h", true},
      {"[abc].h", kTool, "d.h", false},
      {"[a-c][0-9]", kTool, "b7", true},
      {"[!a-c]x", kTool, "dx", true},
      {"[!a-c]x", kTool, "ax", false},
      {"[^a]x", kTool, "bx", true},
      {"[]]", kTool, "]", true},
      {"[!]]", kTool, "a", true},
      {"[/]", kTool, "/", true},
      {"[/]", kIgnore, "/", false},
      {"[!x]", kIgnore, "/", false},
      {"*.{cc,h}", kTool, "x/y.cc", true},
      {"*.{cc,h}", kTool, "y.h", true},
      {"*.{cc,h}", kTool, "y.hh", false},
      {"{a,b{c,d}}.x", kTool, "bd.x", true},  // nested alternatives
      {"{a,b{c,d}}.x", kTool, "b.x", false},
      {"x{,y}", kTool, "x", false},  // an empty alternative matches nothing
      {"x{,y}", kTool, "xy", true},
      {"a,b", kTool, "a,b", true},  // a comma outside braces is itself
      {"{**/,}*.md", kTool, "docs/a.md", true},
      {"prefix*", kTool, "prefix/and/more", true},
      {"prefix*", kIgnore, "prefix/and", false},
      {"*suffix", kTool, "a/b/suffix", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    auto g = Glob::compile(c.pattern, c.options);
    ASSERT_TRUE(g) << g.error_text();
    EXPECT_EQ(g->matches(c.path), c.matches);
  }
}

TEST(Glob, MatchesPathsThatAreNotUtf8) {
  auto g = Glob::compile("a?b*", kTool);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->matches("a\xff" "b\xfe"));
}

TEST(Glob, RefusesBrokenPatterns) {
  const struct {
    const char* pattern;
    GlobOptions options;
    const char* error_part;
  } cases[] = {
      {"[abc", kTool, "is not closed with ]"},
      {"a[", kTool, "is not closed with ]"},
      {"[z-a]", kTool, "runs backwards"},
      {"{a,b", kTool, "is not closed with }"},
      {"a}", kTool, "never opened"},
      {"abc\\", kIgnore, "escapes nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto g = Glob::compile(c.pattern, c.options);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error_text().find(c.error_part), std::string::npos) << g.error_text();
  }
}

// Braces nested `depth` deep around one alternative: {x,{x,{x,a}}} for 3.
std::string nested(size_t depth) {
  std::string p;
  for (size_t i = 0; i < depth; ++i) p += "{x,";
  return p + "a" + std::string(depth, '}');
}

TEST(Glob, NestingIsBounded) {
  for (GlobOptions o : {kTool, kIgnore}) {
    auto ten = Glob::compile(nested(10), o);
    ASSERT_TRUE(ten) << ten.error_text();
    EXPECT_TRUE(ten->matches("a"));
    for (size_t depth : {11, 100000}) {
      SCOPED_TRACE(depth);
      auto g = Glob::compile(nested(depth), o);
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error_text(), "groups of alternatives nest more than 10 deep");
    }
    auto unclosed = Glob::compile(std::string(100000, '{'), o);  // refused at the eleventh, before the end
    ASSERT_FALSE(unclosed);
    EXPECT_EQ(unclosed.error_text(), "groups of alternatives nest more than 10 deep");
  }
}

TEST(GlobSet, GivesEveryMatchingIndexInOrder) {
  search::GlobSet set;
  for (const char* p : {"**/*.rs", "target", "**/target", "src/**", "*.{rs,toml}", "**/[mM]ain.rs"})
    set.add(*Glob::compile(p, kTool));
  std::vector<size_t> hits;
  set.matches(search::Candidate("src/main.rs"), hits);
  EXPECT_EQ(hits, (std::vector<size_t>{0, 3, 4, 5}));
  set.matches(search::Candidate("target"), hits);
  EXPECT_EQ(hits, (std::vector<size_t>{1, 2}));
  set.matches(search::Candidate("a/target"), hits);
  EXPECT_EQ(hits, (std::vector<size_t>{2}));
  set.matches(search::Candidate("README"), hits);
  EXPECT_TRUE(hits.empty());
}

}  // namespace
