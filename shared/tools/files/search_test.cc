#include "shared/tools/files/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/tools/files/testing/test_folder.h"

namespace files {
namespace {

// The bytes of a string literal, NULs included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

struct Hit {
  std::string file;
  uint64_t line;
  std::string text;
  bool operator==(const Hit&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Hit& h) { return o << h.file << ":" << h.line << ":" << h.text; }
using Hits = std::vector<Hit>;

struct Answer {
  Hits hits;
  size_t files = 0;
  bool more = false;
};

class SearchFiles : public testing::FileToolsTest {
 protected:
  Answer search(json::Value args) {
    tools::ToolOutcome out = search_files(std::move(args));
    EXPECT_TRUE(out.ok) << out.message;
    Answer a;
    if (!out.ok) return a;
    const json::Value& c = *out.content;
    for (const json::Value& m : c["matches"]) {
      EXPECT_EQ(m.size(), 3u);
      a.hits.push_back({m["file"].get<std::string>(), m["line"].get<uint64_t>(), m["text"].get<std::string>()});
    }
    EXPECT_EQ(c["count"].get<size_t>(), a.hits.size());
    a.files = c["files"].get<size_t>();
    a.more = c["more"].get<bool>();
    return a;
  }
};

TEST_F(SearchFiles, FindsLinesAsTheyAre) {
  folder_.write("a/z.txt", "needle one\n  needle two \t\r\nnothing\n");
  folder_.write("a-b.txt", "needle three\u3000\n");
  folder_.write("notes.md", "Needle in markdown\n");
  folder_.write("utf16.txt", bytes("\xFF\xFE" "n\0" "e\0" "e\0" "d\0" "l\0" "e\0" " \0" "\xFC\0" "\n\0"));
  folder_.write("utf16-no-mark.txt", bytes("n\0" "e\0" "e\0" "d\0" "l\0" "e\0"));
  folder_.write("legacy.txt", "needle ok\nneedle caf\xE9\nneedle after\n");
  folder_.write("image.png", bytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR needle\xFF\xFE\0"));
  folder_.write("nul.bin", bytes("text\0needle here\n"));
  folder_.write(".hidden/needle.txt", "needle hidden\n");
  folder_.write("skip/x.txt", "needle skipped\n");
  folder_.write(".ignore", "skip/\n");
  folder_.write("intl/ru.txt", "привет мир\n");
  folder_.write("intl/ja.txt", "日本語のテキスト\n");
  folder_.write("intl/el.txt", "Καλημέρα κόσμε\n");
  folder_.write("intl/ar.txt", "مرحبا بالعالم\n");
  folder_.write("intl/hi.txt", "नमस्ते दुनिया\n");
  const struct {
    const char* name;
    json::Value args;
    Hits hits;
  } cases[] = {
      {"walk order, line text without trailing white space",
       {{"pattern", "needle (one|two|three)"}},
       {{"a/z.txt", 1, "needle one"}, {"a/z.txt", 2, "  needle two"}, {"a-b.txt", 1, "needle three"}}},
      {"ignore case", {{"pattern", "NEEDLE IN"}, {"ignore_case", true}}, {{"notes.md", 1, "Needle in markdown"}}},
      {"ignore case before the pattern's own flags", {{"pattern", "(?s)NEEDLE IN"}, {"ignore_case", true}},
       {{"notes.md", 1, "Needle in markdown"}}},
      {"case-sensitive otherwise", {{"pattern", "NEEDLE"}}, {}},
      {"a glob narrows the files", {{"pattern", "eedle"}, {"glob", " *.md "}}, {{"notes.md", 1, "Needle in markdown"}}},
      {"a blank glob is no glob", {{"pattern", "Needle"}, {"glob", "  "}}, {{"notes.md", 1, "Needle in markdown"}}},
      {"UTF-16 with a mark is shown converted; without, nothing", {{"pattern", "needle ü"}}, {{"utf16.txt", 1, "needle ü"}}},
      {"a line that is not UTF-8 ends its file; earlier lines stay", {{"pattern", "needle (ok|caf|after)"}},
       {{"legacy.txt", 1, "needle ok"}}},
      {"binary files give nothing, text beside NUL bytes still counts",
       {{"pattern", "needle"}, {"glob", "*.{png,bin}"}},
       {{"nul.bin", 1, bytes("text\0needle here")}}},
      {"a trailing space is looked for", {{"pattern", "needle "}, {"glob", "a/*"}},
       {{"a/z.txt", 1, "needle one"}, {"a/z.txt", 2, "  needle two"}}},
      {"array form", json::Value::array({"three", "", "*.txt", false}), {{"a-b.txt", 1, "needle three"}}},
      // Text in other scripts, as literals, classes and with case ignored.
      {"Cyrillic", {{"pattern", "привет"}}, {{"intl/ru.txt", 1, "привет мир"}}},
      {"Japanese", {{"pattern", "日本語"}}, {{"intl/ja.txt", 1, "日本語のテキスト"}}},
      {"Greek, case ignored", {{"pattern", "ΚΑΛΗΜΈΡΑ"}, {"ignore_case", true}}, {{"intl/el.txt", 1, "Καλημέρα κόσμε"}}},
      {"Arabic words", {{"pattern", "^\\w+ بالعالم$"}}, {{"intl/ar.txt", 1, "مرحبا بالعالم"}}},
      {"a Cyrillic range", {{"pattern", "[а-я]+ мир"}}, {{"intl/ru.txt", 1, "привет мир"}}},
      {"Devanagari with its marks", {{"pattern", "^\\w+ दुनिया$"}}, {{"intl/hi.txt", 1, "नमस्ते दुनिया"}}},
      {"a glob in another script", {{"pattern", "."}, {"glob", "**/ja.*"}}, {{"intl/ja.txt", 1, "日本語のテキスト"}}},
      {"a subfolder", {{"pattern", "needle"}, {"folder", "a"}},
       {{"a/z.txt", 1, "needle one"}, {"a/z.txt", 2, "  needle two"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = search(c.args);
    EXPECT_EQ(a.hits, c.hits);
    std::set<std::string> files;
    for (const Hit& h : c.hits) files.insert(h.file);
    EXPECT_EQ(a.files, files.size());
    EXPECT_FALSE(a.more);
  }
}

TEST_F(SearchFiles, StopsAt200) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "hit " + std::to_string(i) + "\n";
  folder_.write("m/one.txt", many);
  // 200 in one file and nothing after it in the walk: no more.
  Answer a = search({{"pattern", "hit"}});
  EXPECT_EQ(a.hits.size(), 200u);
  EXPECT_EQ(a.files, 1u);
  EXPECT_FALSE(a.more);
  EXPECT_EQ(a.hits.back(), (Hit{"m/one.txt", 200, "hit 199"}));
  // Any further entry, even a folder without matches, makes `more` true.
  folder_.write("z/other.txt", "nothing here\n");
  a = search({{"pattern", "hit"}});
  EXPECT_EQ(a.hits.size(), 200u);
  EXPECT_TRUE(a.more);
}

TEST_F(SearchFiles, TwoHundredAcrossFilesInWalkOrder) {
  for (int f = 0; f < 30; ++f) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "hit\n";
    folder_.write("d" + std::string(f < 10 ? "0" : "") + std::to_string(f) + "/f.txt", text);
  }
  Answer a = search({{"pattern", "^hit$"}});
  ASSERT_EQ(a.hits.size(), 200u);
  EXPECT_EQ(a.files, 20u);
  EXPECT_TRUE(a.more);
  EXPECT_EQ(a.hits.front().file, "d00/f.txt");
  EXPECT_EQ(a.hits.back().file, "d19/f.txt");
}

TEST_F(SearchFiles, ArgumentErrors) {
  folder_.write("file", "x");
  const struct {
    const char* name;
    json::Value args;
    std::string message;
  } cases[] = {
      {"no pattern", {{"glob", "*"}}, "the arguments could not be read: missing field `pattern`"},
      {"ignore_case as text", {{"pattern", "x"}, {"ignore_case", "yes"}},
       "the arguments could not be read: invalid type: string \"yes\", expected a boolean"},
      {"null glob", {{"pattern", "x"}, {"glob", nullptr}},
       "the arguments could not be read: invalid type: null, expected a string"},
      {"too long an array", json::Value::array({"x", "", "", false, 1}),
       "the arguments could not be read: invalid length 5, expected fewer elements in array"},
      {"blank pattern", {{"pattern", " \n "}}, "give the text or expression to look for in pattern"},
      {"folder that is a file", {{"pattern", "x"}, {"folder", "file"}},
       (folder_.path() / "file").string() + " is not a folder on this computer"},
      {"invalid expression", {{"pattern", "(unclosed"}}, "that expression could not be read: missing ): (unclosed"},
      {"an escaped line feed", {{"pattern", "a\\nb"}},
       "that expression could not be read: the pattern names a line feed, but lines are matched one at a time"},
      {"invalid glob", {{"pattern", "x"}, {"glob", "{a,b"}},
       "that glob could not be read: a group of alternatives opened with { is not closed with }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ToolOutcome out = search_files(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, tools::kind_bad_arguments);
    EXPECT_EQ(out.message, c.message);
    EXPECT_FALSE(out.content);
  }
  folder_.workspace().clear_chosen_folder();
  tools::ToolOutcome none = search_files({{"pattern", "x"}});
  EXPECT_EQ(none.kind, tools::kind_bad_arguments);
  EXPECT_EQ(none.message,
            "no folder has been chosen on this computer yet. The person can choose one in the chat application.");
}

}  // namespace
}  // namespace files
