#include "shared/tools/files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shared/tools/files/testing/test_folder.h"

namespace files {
namespace {

using Paths = std::vector<std::string>;

class FindFiles : public testing::FileToolsTest {
 protected:
  Paths found(json::Value args, bool* more = nullptr) {
    tools::ToolOutcome out = find_files(std::move(args));
    EXPECT_TRUE(out.ok) << out.message;
    if (!out.ok) return {};
    const json::Value& c = *out.content;
    EXPECT_EQ(c["count"].get<size_t>(), c["files"].size());
    if (more) *more = c["more"].get<bool>();
    return c["files"].get<Paths>();
  }
};

TEST_F(FindFiles, MatchesPathsBelowTheFolder) {
  for (const char* f : {"a.txt", "src/b.txt", "src/deep/c.txt", "src/main.rs", "A.TXT", "notes.md", ".hidden/h.txt",
                        ".dot.txt", "build/out.txt", "src/gen/g.txt", "src/keep.log", "x.log", "4", "дом",
                        "intl/привет.text", "intl/日本語/メモ.text", "intl/ελληνικά/αβγ.text", "intl/עברית.text",
                        "intl/한국어.text", "intl/😀.text"})
    folder_.write(f, "x");
  // A line nested too deep is left out like any other broken line; the rest still apply.
  folder_.write(".ignore", "build/\n" + std::string(50000, '{') + "a" + std::string(50000, '}') +
                               "\n*.log\n!keep.log\n");
  folder_.write("src/.gitignore", "gen/\n");  // not a git work tree: no effect
  ASSERT_EQ(::symlink("a.txt", (folder_.path() / "link.txt").c_str()), 0);
  const struct {
    const char* name;
    json::Value args;
    Paths files;
  } cases[] = {
      {"a star spans folders", {{"pattern", "*.txt"}}, {"a.txt", "src/b.txt", "src/deep/c.txt", "src/gen/g.txt"}},
      {"a bare name only at the top", {{"pattern", "b.txt"}}, {}},
      {"case-sensitive", {{"pattern", "**/*.TXT"}}, {"A.TXT"}},
      {"double star", {{"pattern", "src/**/*.txt"}}, {"src/b.txt", "src/deep/c.txt", "src/gen/g.txt"}},
      {"backslash as separator", {{"pattern", "src\\*.rs"}}, {"src/main.rs"}},
      {"braces", {{"pattern", "*.{md,rs}"}}, {"notes.md", "src/main.rs"}},
      {"classes", {{"pattern", "[ab].txt"}}, {"a.txt"}},
      {"trimmed pattern", {{"pattern", "  notes.md \n"}}, {"notes.md"}},
      {"hidden and ignored entries stay out even when named", {{"pattern", "{.hidden/h.txt,.dot.txt,build/out.txt,x.log}"}}, {}},
      {"a negation brings a file back", {{"pattern", "*.log"}}, {"src/keep.log"}},
      {"a full path matches too", {{"pattern", (folder_.path() / "src/*.rs").string()}}, {"src/main.rs"}},
      {"a subfolder: matched below it, shown from the workspace", {{"pattern", "*.txt"}, {"folder", "src/deep"}},
       {"src/deep/c.txt"}},
      {"array form", json::Value::array({"c.txt", "src/deep"}), {"src/deep/c.txt"}},
      {"nothing found", {{"pattern", "*.none"}}, {}},
      // Names in other scripts: every letter is itself, never a wildcard or another letter.
      {"a Cyrillic name at any depth", {{"pattern", "**/привет.text"}}, {"intl/привет.text"}},
      {"a Cyrillic letter and a star", {{"pattern", "**/д*"}}, {"дом"}},
      {"a hard sign is no star", {{"pattern", "Ъ"}}, {}},
      {"a Japanese folder", {{"pattern", "intl/日本語/*"}}, {"intl/日本語/メモ.text"}},
      {"a Greek range", {{"pattern", "**/[α-ω][α-ω]?.text"}}, {"intl/ελληνικά/αβγ.text"}},
      {"Hebrew and Korean alternatives", {{"pattern", "intl/{עברית,한국어}.text"}},
       {"intl/עברית.text", "intl/한국어.text"}},
      {"one question mark, one emoji", {{"pattern", "intl/?.text"}}, {"intl/😀.text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool more = true;
    EXPECT_EQ(found(c.args, &more), c.files);
    EXPECT_FALSE(more);
  }
}

TEST_F(FindFiles, KeepsTheFirst500InWalkOrderThenSorts) {
  char name[32];
  for (int i = 0; i < 500; ++i) {
    std::snprintf(name, sizeof name, "a/f%03d.txt", i);
    folder_.write(name, "");
  }
  bool more = true;
  Paths exactly = found({{"pattern", "*.txt"}}, &more);
  EXPECT_EQ(exactly.size(), 500u);
  EXPECT_FALSE(more);

  // "a-b.txt" sorts before everything in a/, but the walk meets it last: it is the one left out.
  folder_.write("a-b.txt", "");
  Paths capped = found({{"pattern", "*.txt"}}, &more);
  EXPECT_EQ(capped.size(), 500u);
  EXPECT_TRUE(more);
  EXPECT_EQ(capped.front(), "a/f000.txt");
  EXPECT_TRUE(std::is_sorted(capped.begin(), capped.end()));
  EXPECT_EQ(std::find(capped.begin(), capped.end(), "a-b.txt"), capped.end());
}

TEST_F(FindFiles, ArgumentErrors) {
  folder_.write("file", "x");
  const struct {
    const char* name;
    json::Value args;
    std::string message;
  } cases[] = {
      {"no pattern", {{"folder", "x"}}, "the arguments could not be read: missing field `pattern`"},
      {"null pattern", {{"pattern", nullptr}}, "the arguments could not be read: invalid type: null, expected a string"},
      {"not a record", "*.txt", "the arguments could not be read: invalid type: string \"*.txt\", expected struct Args"},
      {"folder of the wrong type", {{"pattern", "*"}, {"folder", 3}},
       "the arguments could not be read: invalid type: integer `3`, expected a string"},
      {"blank pattern", {{"pattern", " \t\u3000"}}, "give the pattern to look for in pattern"},
      {"folder that is a file", {{"pattern", "*"}, {"folder", "file"}},
       (folder_.path() / "file").string() + " is not a folder on this computer"},
      {"unclosed class", {{"pattern", "[ab"}},
       "that pattern could not be read: a character class opened with [ is not closed with ]"},
      {"braces nested too deep", {{"pattern", std::string(50000, '{') + "a" + std::string(50000, '}')}},
       "that pattern could not be read: groups of alternatives nest more than 10 deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ToolOutcome out = find_files(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, tools::kind_bad_arguments);
    EXPECT_EQ(out.message, c.message);
    EXPECT_FALSE(out.content);
  }
  folder_.workspace().clear_chosen_folder();
  tools::ToolOutcome none = find_files({{"pattern", "x"}});
  EXPECT_EQ(none.kind, tools::kind_bad_arguments);
  EXPECT_EQ(none.message,
            "no folder has been chosen on this computer yet. The person can choose one in the chat application.");
}

}  // namespace
}  // namespace files
