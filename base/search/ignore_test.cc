#include "base/search/ignore.h"

#include <gtest/gtest.h>

namespace {

using search::IgnoreFile;
using search::Verdict;

TEST(IgnoreFile, LastRuleThatAppliesDecides) {
  const struct {
    std::string rules;
    std::string path;
    bool is_dir;
    Verdict verdict;
  } cases[] = {
      {"*.log", "a.log", false, Verdict::ignore},
      {"*.log", "deep/er/a.log", false, Verdict::ignore},  // no slash: any depth
      {"*.log", "a.log.txt", false, Verdict::none},
      {"*.log\n!keep.log", "keep.log", false, Verdict::keep},  // negation
      {"!keep.log\n*.log", "keep.log", false, Verdict::ignore},  // ...only when it comes later
      {"build/", "build", true, Verdict::ignore},  // folders only
      {"build/", "build", false, Verdict::none},
      {"build/", "src/build", true, Verdict::ignore},
      {"/build", "build", false, Verdict::ignore},  // anchored at the file's folder
      {"/build", "src/build", false, Verdict::none},
      {"doc/*.txt", "doc/a.txt", false, Verdict::ignore},  // a middle slash anchors too
      {"doc/*.txt", "x/doc/a.txt", false, Verdict::none},
      {"doc/*.txt", "doc/x/a.txt", false, Verdict::none},  // a star does not cross `/`
      {"doc/**/*.txt", "doc/x/y/a.txt", false, Verdict::ignore},
      {"**/gen", "a/b/gen", true, Verdict::ignore},
      {"out/**", "out", true, Verdict::none},  // contents, not the folder itself
      {"out/**", "out/x", false, Verdict::ignore},
      {"# comment\n\n   \n", "# comment", false, Verdict::none},
      {"\\#hash", "#hash", false, Verdict::ignore},
      {"\\!bang", "!bang", false, Verdict::ignore},
      {"trail   ", "trail", false, Verdict::ignore},  // trailing blanks dropped
      {"sp\\ ", "sp ", false, Verdict::ignore},      // ...unless escaped
      {"*.o\r\n", "x.o", false, Verdict::ignore},    // CRLF files
      {"[abc", "[abc", false, Verdict::none},        // a broken line is left out...
      {"[abc\n*.tmp", "a.tmp", false, Verdict::ignore},  // ...and the rest still apply
      {"f[0-9].c", "f7.c", false, Verdict::ignore},
      {"{a,b}.c", "b.c", false, Verdict::none},  // braces are plain characters, as git reads them
      {"{a,b}.c", "{a,b}.c", false, Verdict::ignore},
      {"{", "{", false, Verdict::ignore},  // ...so a lone one keeps its rule
      {"a}\n*.log", "a}", false, Verdict::ignore},
      {"\xEF\xBB\xBF*.log", "a.log", false, Verdict::ignore},  // a byte-order mark at the start is skipped...
      {"x\n\xEF\xBB\xBF*.log", "a.log", false, Verdict::none},  // ...and only there
      {"[[:digit:]]*", "7x", false, Verdict::ignore},  // classes by name
      {"[[:digit:]]*", "[x", false, Verdict::none},
      {"x[![:alpha:]]", "x7", false, Verdict::ignore},
      {"x[![:alpha:]]", "xq", false, Verdict::none},
      {"x[[:space:]]", "x\t", false, Verdict::ignore},
      {"x[[:space:]]", "x\v", false, Verdict::none},  // git's spaces are tab, line feed, carriage return and space
      {"x[[:punct:][:upper:]_]", "xQ", false, Verdict::ignore},
      {"x[[:digit:]-z]", "x-", false, Verdict::ignore},  // a `-` right after a class is itself
      {"x[[:]]", "x:]", false, Verdict::ignore},  // no `:]` before the `]`: a `[` and a `:`
      {"x[[:foo:]]\nx*", "x:", false, Verdict::ignore},  // an unknown class leaves its line out...
      {"x*\n!x[[:foo:]]", "xf]", false, Verdict::ignore},  // ...so it re-includes nothing
      {"x[[:digit:]", "x7", false, Verdict::none},  // unclosed
      {"[z-ab]", "b", false, Verdict::ignore},  // a reversed range keeps its rule and its first character
      {"[z-ab]", "z", false, Verdict::ignore},
      {"[z-ab]", "y", false, Verdict::none},
      {"a\\  ", "a ", false, Verdict::ignore},  // the escaped blank stays, the one after it goes
      {"a\\  ", "a", false, Verdict::none},
      {"a\\\\ ", "a\\", false, Verdict::ignore},  // an escaped backslash escapes no blank
      {"a\\\\ ", "a\\ ", false, Verdict::none},
      {"a\\ \t", "a ", false, Verdict::ignore},
      {"a\t", "a", false, Verdict::ignore},  // a trailing tab is trimmed (git keeps it)
      {"a\r\r\n", "a\r", false, Verdict::ignore},  // only the carriage return before the line feed goes
      {"a\r\r\n", "a", false, Verdict::none},
      {"a \r\n", "a", false, Verdict::ignore},
      {std::string("a\0b\n", 4), "a", false, Verdict::ignore},  // a NUL ends the rule
      {std::string("a\0b\n", 4), "ab", false, Verdict::none},
      {std::string("\0*\n", 3), "a", false, Verdict::none},
      {"a/**\\/b", "a/x/b", false, Verdict::ignore},  // `**` before an escaped `/`: any run, then the `/`
      {"a/**\\/b", "a/x/y/b", false, Verdict::ignore},
      {"a/**\\/b", "a/b", false, Verdict::none},
      {"**\\/b", "x/y/b", false, Verdict::ignore},
      {"**\\/b", "b", false, Verdict::none},
      {"a\\/**", "a/x/y", false, Verdict::ignore},  // an escaped `/` ends a component
      {"a**/b", "ax/y/b", false, Verdict::ignore},  // `**` right after the plain start spans folders, as in git
      {"a**/b", "ab", false, Verdict::ignore},
      {"a**/b", "a/b", false, Verdict::ignore},
      {"x/a**", "x/ab/c", false, Verdict::ignore},
      {"x/a*b**/c", "x/acbd/e/c", false, Verdict::none},  // ...but not after a wildcard
      {"x/a?**/b", "x/ac/d/b", false, Verdict::none},
      {"\\#a**/b", "#ax/y/b", false, Verdict::none},  // ...nor after an escape, even a leading one
      {"\\#a**/b", "#ax/b", false, Verdict::ignore},
      {"\\!a**/b", "!ax/y/b", false, Verdict::none},
      {"**//", "a", true, Verdict::none},  // `**/` for folders: a name that ends with `/`
      {"a**//", "a", true, Verdict::ignore},
      {"?.c", "\u00e9.c", false, Verdict::ignore},  // `?` takes one character (git: one byte)
      {"**", "top.txt", false, Verdict::ignore},  // a bare double star: everything, the top included
      {"**", "top", true, Verdict::ignore},
      {"**", "x/y.txt", false, Verdict::ignore},
      {"**\n!keep.txt", "keep.txt", false, Verdict::keep},
      {"/**", "top.txt", false, Verdict::ignore},
      {"**/", "top", true, Verdict::ignore},
      {"**/", "top.txt", false, Verdict::none},
      {"!", ".git", true, Verdict::none},  // nothing after the `!`: a rule that matches nothing
      {"!", "a", false, Verdict::none},
      {"*\n!", "a", false, Verdict::ignore},
      {"/", "a", true, Verdict::none},
      {"***", "a/b", false, Verdict::ignore},  // three stars read as two
      {"***/x", "d/e/x", false, Verdict::ignore},
      {"d/***", "d/e/x", false, Verdict::ignore},
      {"a***b", "a/b", false, Verdict::none},  // ...and within a name as one
      {"x\\/", "x", true, Verdict::none},      // the `\` left before the `/` escapes nothing
      {"x\\\\/", "x\\", true, Verdict::ignore},
      {"caf\xe9.txt", "caf\xe9.txt", false, Verdict::ignore},  // bytes that are not UTF-8 match themselves...
      {"caf\xe9*", "caf\xe9.txt", false, Verdict::ignore},
      {"caf\xe9*", "caf\xff.txt", false, Verdict::none},  // ...and nothing else
      {"caf\xe9*", "caf\u00e9.txt", false, Verdict::none},
      {"caf\u00e9*", "caf\xe9.txt", false, Verdict::none},
      {"caf?.txt", "caf\xff.txt", false, Verdict::ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " ~ " + c.path);
    EXPECT_EQ(IgnoreFile::parse(c.rules).match(c.path, c.is_dir), c.verdict);
  }
}

// Braces group nothing in ignore files, so no depth of them can trouble the reader: the line is one long name.
TEST(IgnoreFile, BracesNestNothing) {
  std::string deep = std::string(50000, '{') + "a" + std::string(50000, '}');
  IgnoreFile f = IgnoreFile::parse("*.tmp\n" + deep + "\n*.log\n");
  EXPECT_EQ(f.match("a.tmp", false), Verdict::ignore);
  EXPECT_EQ(f.match("a.log", false), Verdict::ignore);
  EXPECT_EQ(f.match("a", false), Verdict::none);
  EXPECT_EQ(f.match(deep, false), Verdict::ignore);
}

TEST(IgnoreFile, EmptyTextHoldsNoRule) {
  EXPECT_TRUE(IgnoreFile::parse("# only a comment\n\n").empty());
  EXPECT_FALSE(IgnoreFile::load("/nonexistent/.gitignore"));
}

}  // namespace
