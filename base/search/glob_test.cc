#include "base/search/glob.h"

#include <gtest/gtest.h>

namespace {

using search::Glob;
using search::GlobOptions;

constexpr GlobOptions kTool{};                                                       // wildcards span `/`
constexpr GlobOptions kIgnore{.literal_separator = true, .backslash_escape = true};  // ignore-file rules
constexpr GlobOptions kGit{.literal_separator = true, .backslash_escape = true, .git_syntax = true};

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
      // Git syntax (ignore files) beside the tools' globs, which keep braces as groups and know no class names.
      {"{a,b}.c", kGit, "{a,b}.c", true},  // braces and commas are plain characters
      {"{a,b}.c", kGit, "a.c", false},
      {"{a,b}.c", kTool, "a.c", true},
      {"x{", kGit, "x{", true},
      {"a}", kGit, "a}", true},
      {"[z-ab]", kGit, "z", true},  // a reversed range matches its first character
      {"[z-ab]", kGit, "b", true},
      {"[z-ab]", kGit, "y", false},
      {"[a-c-e]", kGit, "-", true},  // a `-` right after a range is itself
      {"[a-c-e]", kGit, "d", false},
      {"[[:digit:][:upper:]]", kGit, "Q", true},
      {"[![:digit:]]", kGit, "7", false},
      {"[![:digit:]]", kGit, "\u00e9", true},  // one character
      {"[[:alpha:]]", kGit, "\u00e9", false},  // the classes hold ASCII characters only
      {"[[:punct:]]", kGit, "/", false},
      {"[[:]]", kGit, ":]", true},  // no `:]` before the `]`: a `[` and a `:`
      {"[[:x]", kGit, "x", true},
      {"[[:digit:]]", kTool, "7", false},  // ...and no names at all in the tools' globs
      {"[[:digit:]]", kTool, "d]", true},
      {"a/**\\/b", kGit, "a/x/y/b", true},  // `**` before an escaped `/` is any run
      {"a/**\\/b", kGit, "a/b", false},
      {"**\\/b", kGit, "x/b", true},
      {"a\\/**", kGit, "a/x/y", true},  // after an escaped `/` it starts a component
      {"a**/b", kGit, "a/x/b", true},    // right after the plain start of the pattern it spans folders
      {"a**/b", kGit, "ab", true},
      {"a**/b", kIgnore, "a/x/b", false},
      {"a/b**", kGit, "a/bc/d", true},
      {"a?**", kGit, "ab/c", false},  // ...not after a wildcard
      {"\\a**", kGit, "a/c", false},  // ...nor after an escape
      {"**/", kGit, "a", false},  // asks for a path that ends with `/`
      {"**", kGit, "a/b", true},
      {"**/**", kGit, "a/b", true},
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
      {"[z-a]", kIgnore, "runs backwards"},
      {"{a,b", kTool, "is not closed with }"},
      {"a}", kTool, "never opened"},
      {"abc\\", kIgnore, "escapes nothing"},
      {"[[:foo:]]", kGit, "[:foo:] is not a character class"},
      {"[[::]]", kGit, "[::] is not a character class"},
      {"[[:digit:]", kGit, "is not closed with ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto g = Glob::compile(c.pattern, c.options);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error_text().find(c.error_part), std::string::npos) << g.error_text();
  }
}

// The named classes hold the ASCII characters that git's own classes hold (found by asking git about every one).
TEST(Glob, NamedClassesHoldGitsCharacters) {
  const struct {
    const char* name;
    std::string holds;
  } classes[] = {
      {"alnum", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"alpha", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"blank", "\t "},
      {"cntrl", "\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
                "\x1a\x1b\x1c\x1d\x1e\x1f\x7f"},
      {"digit", "0123456789"},
      {"graph", "!\"#$%&'()*+,-.0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"},
      {"lower", "abcdefghijklmnopqrstuvwxyz"},
      {"print", " !\"#$%&'()*+,-.0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"},
      {"punct", "!\"#$%&'()*+,-.:;<=>?@[\\]^_`{|}~"},
      {"space", "\t\n\r "},
      {"upper", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"xdigit", "0123456789ABCDEFabcdef"},
  };
  for (const auto& k : classes) {
    SCOPED_TRACE(k.name);
    auto g = Glob::compile(std::string("[[:") + k.name + ":]]", kGit);
    ASSERT_TRUE(g) << g.error_text();
    std::string held;
    for (int c = 1; c < 0x80; ++c)
      if (g->matches(std::string(1, static_cast<char>(c)))) held += static_cast<char>(c);
    EXPECT_EQ(held, k.holds);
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
