#include "base/search/lines.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/search/regex.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The bytes of a string literal, NULs included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

struct Collect : search::LineSink {
  std::vector<std::pair<uint64_t, std::string>> lines;
  size_t stop_after = SIZE_MAX;
  bool matched(uint64_t n, std::string_view line) override {
    lines.emplace_back(n, std::string(line));
    return lines.size() < stop_after;
  }
};

class LineSearcherTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    std::string p = dir_ + "/f" + std::to_string(n_++);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  using Lines = std::vector<std::pair<uint64_t, std::string>>;
  // Searches `bytes` with pieces of several sizes; every size must give the same lines.
  Lines search(const std::string& bytes, const char* pattern, kit::Status* status = nullptr, size_t stop = SIZE_MAX) {
    auto m = search::RegexMatcher::compile(pattern);
    EXPECT_TRUE(m);
    std::string path = write(bytes);
    Lines first;
    bool have = false;
    for (size_t piece : {size_t{2}, size_t{3}, size_t{7}, size_t{64 * 1024}}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      search::LineSearcher s(piece);
      Collect c;
      c.stop_after = stop;
      kit::Status st = s.search_file(path, **m, c);
      if (status) *status = st;
      if (!have) first = c.lines, have = true;
      EXPECT_EQ(c.lines, first);
    }
    return first;
  }
  tests::TempDir temp_;
  const std::string dir_ = temp_.path().string();
  int n_ = 0;
};

TEST_F(LineSearcherTest, NumbersLinesAndKeepsTheCarriageReturn) {
  EXPECT_EQ(search("one\r\ntwo\r\nthree two\r\n", "two"), (Lines{{2, "two\r"}, {3, "three two\r"}}));
  EXPECT_EQ(search("a\nb\nlast b", "b"), (Lines{{2, "b"}, {3, "last b"}}));
  EXPECT_EQ(search("", "x*"), Lines{});
  EXPECT_EQ(search("\n\nx\n", "^$"), (Lines{{1, ""}, {2, ""}}));
  EXPECT_EQ(search("aaa\n", "a"), (Lines{{1, "aaa"}}));  // each line once
}

TEST_F(LineSearcherTest, LongLinesGrowTheBuffer) {
  std::string longline(100000, 'x');
  EXPECT_EQ(search("a\n" + longline + "y\nb y\n", "y"), (Lines{{2, longline + "y"}, {3, "b y"}}));
}

TEST_F(LineSearcherTest, ByteOrderMarks) {
  const struct {
    const char* name;
    std::string bytes;
    const char* pattern;
    Lines expected;
  } cases[] = {
      {"UTF-8 mark dropped", "\xEF\xBB\xBF" "abc\nabd\n", "^ab", {{1, "abc"}, {2, "abd"}}},
      {"UTF-16 LE converted",
       bytes("\xFF\xFE" "h\0i\0\n\0w\0\xE4\0r\0l\0d\0\r\0\n\0"),
       "wär",
       {{2, "wärld\r"}}},
      {"UTF-16 BE converted", bytes("\xFE\xFF\0h\0i\0\n\0o\0k"), "ok", {{2, "ok"}}},
      {"UTF-16 surrogate pair", bytes("\xFF\xFE" "=\xD8\x00\xDE" "x\0"), "x", {{1, "😀x"}}},
      {"UTF-16 unpaired surrogate", bytes("\xFF\xFE" "=\xD8" "x\0"), "x", {{1, "\uFFFDx"}}},
      {"UTF-16 without a mark is bytes", bytes("h\0i\0\n\0"), "hi", {}},
      {"NUL bytes are searched like any", bytes("a\0b\nc\0d\n"), "c", {{2, bytes("c\0d")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c.bytes, c.pattern), c.expected);
  }
}

TEST_F(LineSearcherTest, InvalidUtf8InAMatchingLineEndsTheFile) {
  kit::Status st;
  EXPECT_EQ(search("caf\xc3\xa9 one\ncaf\xe9 two\ncafe three\n", "caf", &st), (Lines{{1, "café one"}}));
  EXPECT_FALSE(st);
  // A line that does not match may hold anything.
  EXPECT_EQ(search("x\xff\nok\n", "ok", &st), (Lines{{2, "ok"}}));
  EXPECT_TRUE(st);
}

TEST_F(LineSearcherTest, SinkStopsTheFile) {
  EXPECT_EQ(search("a\na\na\n", "a", nullptr, 2), (Lines{{1, "a"}, {2, "a"}}));
}

TEST_F(LineSearcherTest, FilesThatCannotBeSearched) {
  auto m = search::RegexMatcher::compile("a");
  search::LineSearcher s;
  Collect c;
  EXPECT_FALSE(s.search_file(dir_ + "/missing", **m, c));
  EXPECT_FALSE(s.search_file(dir_, **m, c));
}

}  // namespace
