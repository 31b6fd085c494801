#include "shared/tools/capture/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/kit/text.h"

namespace capture {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";
// The size of one pipe read.
constexpr std::size_t kReadSize = 8'192;

TEST(OutputBuffer, TakeEmptiesTheBuffer) {
  OutputBuffer buffer;
  EXPECT_EQ(buffer.take(), "");
  buffer.append("one\n");
  buffer.append("two\n");
  EXPECT_EQ(buffer.take(), "one\ntwo\n");
  EXPECT_EQ(buffer.take(), "");
  buffer.append("three");
  EXPECT_EQ(buffer.take(), "three");
}

TEST(AppendRead, EachReadIsDecodedByItself) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string text;
  } cases[] = {
      {"whole two-byte character", {"caf\xC3\xA9"}, "caf\xC3\xA9"},
      {"two-byte character split after its first byte", {"\xC3", "\xA9"}, kReplacement + kReplacement},
      {"three-byte character split after its first byte", {"\xE2", "\x82\xAC"},
       kReplacement + kReplacement + kReplacement},
      {"three-byte character split after its second byte", {"\xE2\x82", "\xAC"}, kReplacement + kReplacement},
      {"a byte that cannot start a character", {"a\xFF" "b"}, "a" + kReplacement + "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& read : c.reads) append_read(text, read);
    EXPECT_EQ(text, c.text);
  }
}

TEST(AppendRead, OneReadOfSingleByteTextCanTripleInSize) {
  std::string text;
  append_read(text, std::string(kReadSize, '\xE9'));
  EXPECT_EQ(text.size(), 3 * kReadSize);
}

TEST(AppendRead, DropsWholeCharactersFromTheFrontBeyondTheLimit) {
  struct Case {
    const char* name;
    std::string before;
    std::string read;
    std::size_t size_after;
    std::string starts_with;
  } cases[] = {
      {"ascii over by one", std::string(kBufferLimit, 'a'), "b", kBufferLimit, "a"},
      // "é" repeated: the cut lands on a second byte and moves forward one.
      {"cut inside a two-byte character", [] {
         std::string s;
         for (std::size_t i = 0; i < kBufferLimit / 2; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "z", kBufferLimit - 1, "\xC3\xA9"},
      {"cut inside a four-byte character", [] {
         std::string s;
         for (std::size_t i = 0; i < kBufferLimit / 4; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       "z", kBufferLimit - 3, "\xF0\x9F\x98\x80"},
      {"at the limit is kept whole", std::string(kBufferLimit - 1, 'a'), "b", kBufferLimit, "a"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::move(c.before);
    append_read(text, c.read);
    EXPECT_EQ(text.size(), c.size_after);
    EXPECT_EQ(text.substr(0, c.starts_with.size()), c.starts_with);
    EXPECT_EQ(text.back(), c.read.back());
  }
}

TEST(ShownTail, CutsToTheLastBytesBehindAHeader) {
  std::string two_byte_at_1695(100'000, 'x');
  two_byte_at_1695[1695] = '\xC3';
  two_byte_at_1695[1696] = '\xA9';
  std::string exact(kShownLimit, 'a');
  std::string one_over = "b" + std::string(kShownLimit, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string header;
    std::string shown;
  } cases[] = {
      {"empty", "", "", ""},
      {"exactly the limit", exact, "", exact},
      {"one byte over", one_over, "[the first 1 characters are not shown]\n", exact},
      {"cut on a second byte", two_byte_at_1695, "[the first 1696 characters are not shown]\n",
       two_byte_at_1695.substr(1697)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_tail(c.text), c.header + c.shown);
  }
  EXPECT_EQ(shown_tail(two_byte_at_1695).size() - 42, 98'303u);
}

TEST(ShownTail, CountsOnlyWhatTheTakeReturned) {
  OutputBuffer buffer;
  const std::string chunk(kReadSize, 'q');
  for (std::size_t i = 0; i < 2 * kBufferLimit / kReadSize; ++i) buffer.append(chunk);
  const std::string taken = buffer.take();
  ASSERT_EQ(taken.size(), kBufferLimit);
  const std::string header =
      "[the first " + std::to_string(kBufferLimit - kShownLimit) + " characters are not shown]\n";
  EXPECT_EQ(shown_tail(taken), header + std::string(kShownLimit, 'q'));
}

// Splits `bytes` into reads of the given sizes in turn (the last size repeats).
std::vector<std::string> reads_of(const std::string& bytes, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> reads;
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    const std::size_t n = sizes[std::min(i, sizes.size() - 1)];
    reads.push_back(bytes.substr(at, n));
    at += n;
  }
  return reads;
}

TEST(TailCapture, GivesWhatTheWholeTextWouldShowHoweverTheReadsFall) {
  const std::string mixed = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF \xE2\x82 \xF0\x9F \xC3( \xED\xA0\x80 \xF4\x90\x80\x80 ";
  std::string long_mixed;
  while (long_mixed.size() < 3 * kShownLimit) long_mixed += mixed;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"nothing", "", {1}},
      {"short text, one read", "hello\n", {100}},
      {"characters split at every byte", mixed, {1}},
      {"characters split at two and three", mixed, {2, 3}},
      {"a character unfinished at the end", "ab\xE2\x82", {3}},
      {"a four-byte start unfinished at the end", "ab\xF0\x9F\x98", {1}},
      {"long text in odd reads", long_mixed, {8'191, 7, 8'192}},
      {"long text in single bytes", long_mixed, {1}},
      {"ascii just over the limit", std::string(kShownLimit + 1, 'a'), {8'192}},
      {"single-byte code page text over the limit", std::string(kShownLimit, '\xE9'), {5'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TailCapture capture;
    for (const std::string& read : reads_of(c.bytes, c.sizes)) capture.append(read);
    EXPECT_EQ(capture.finish(), shown_tail(kit::utf8_lossy(c.bytes)));
  }
}

TEST(TailCapture, CountsEverythingButKeepsOnlyTheTail) {
  TailCapture capture(10);
  for (int i = 0; i < 1000; ++i) {
    capture.append("0123456789");
    ASSERT_LE(capture.held(), 30u);
  }
  EXPECT_EQ(capture.finish(), "[the first 9990 characters are not shown]\n0123456789");
  EXPECT_EQ(capture.finish(), "");  // left empty
}

}  // namespace
}  // namespace capture
