#include "base/kit/text.h"

#include <iconv.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string fffd = "\xef\xbf\xbd";

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + fffd + "b"},
      {"\x80\x80", fffd + fffd},                       // lone continuation bytes
      {"\xf0\x9f\x98" "x", fffd + "x"},                // truncated four-byte sequence: one subpart
      {"\xe2\x82", fffd},                              // truncated at the end
      {"\xc0\xaf", fffd + fffd},                       // overlong: no valid lead
      {"\xe0\x80\xaf", fffd + fffd + fffd},            // overlong three-byte form
      {"\xed\xa0\x80", fffd + fffd + fffd},            // encoded surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
      {"\xf1\x80\x80\xe1\x80\xc2", fffd + fffd + fffd},  // the Unicode Standard's own example, shortened
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(kit::utf8_lossy(c.in), c.out);
    EXPECT_EQ(kit::is_utf8(c.in), c.in == c.out);
  }
}

// Decodes `bytes` with the C library's converter; nothing when it refuses them.
std::optional<std::u32string> iconv_decode(const std::string& bytes) {
  iconv_t cd = iconv_open("UCS-4LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::vector<char> out(bytes.size() * 4 + 4);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size(), out_left = out.size();
  char* to = out.data();
  std::size_t r = iconv(cd, &in, &in_left, &to, &out_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  std::u32string text;
  for (const char* p = out.data(); p < to; p += 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    text += static_cast<char32_t>(u[0] | u[1] << 8 | u[2] << 16 | static_cast<char32_t>(u[3]) << 24);
  }
  return text;
}

std::u32string kit_decode(const std::string& bytes) {
  std::u32string text;
  for (std::size_t i = 0; i < bytes.size();) text += kit::next_code_point(bytes, i);
  return text;
}

// Where two decodings part, as "U+… read as U+…", or empty when they agree.
std::string first_difference(const std::u32string& want, const std::u32string& got) {
  char buf[64];
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    std::snprintf(buf, sizeof buf, "U+%04X read as U+%04X", static_cast<unsigned>(want[i]),
                  static_cast<unsigned>(got[i]));
    return buf;
  }
  if (want.size() == got.size()) return "";
  std::snprintf(buf, sizeof buf, "%zu code points read as %zu", want.size(), got.size());
  return buf;
}

TEST(Utf8Decode, AgreesWithTheCLibraryOnEveryCodePoint) {
  // Every scalar value beyond ASCII, in one text: the kit's encoder writes it, the C library's converter and
  // the kit's decoder must both read back exactly the code points written.
  std::string all;
  std::u32string want;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    kit::append_utf8(all, cp);
    want += cp;
  }
  auto reference = iconv_decode(all);
  ASSERT_TRUE(reference);
  ASSERT_EQ(first_difference(want, *reference), "");  // the encoder is right: a fair test of the decoder
  EXPECT_EQ(first_difference(want, kit_decode(all)), "");
  EXPECT_TRUE(kit::is_utf8(all));
  EXPECT_TRUE(kit::utf8_lossy(all) == all);
  EXPECT_TRUE(kit::trim("\u3000" + all + "\u2028") == all);
}

TEST(Utf8Decode, SurrogatesAreRefused) {
  for (char32_t cp = 0xD800; cp <= 0xDFFF; ++cp) {
    // The three bytes a surrogate would have, written by hand: the encoder is not meant to make them.
    std::string bytes = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(iconv_decode(bytes));
    EXPECT_FALSE(kit::is_utf8(bytes));
    EXPECT_EQ(first_difference(U"\uFFFD\uFFFD\uFFFD", kit_decode(bytes)), "");
    if (HasFailure()) break;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  build  ", "build"},
      {"\t\r\n\v\f x y \n", "x y"},
      {"\xc2\xa0\xe3\x80\x80name\xe2\x80\xa8\xc2\x85", "name"},  // NBSP, ideographic space, line sep, NEL
      {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},                  // zero width space is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},  // invalid bytes stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kit::trim(c.in), c.out);
  }
}

TEST(Trim, TrimEndKeepsTheStart) {
  EXPECT_EQ(kit::trim_end(" \xc2\xa0x \xe3\x80\x80\n"), " \xc2\xa0x");
  EXPECT_EQ(kit::trim_end("x\xff "), "x\xff");
}

TEST(CodePoints, CountAndFirstReadAsTheDecoderDoes) {
  struct Case {
    std::string bytes;
    std::size_t count;
    std::string first_two;
  } cases[] = {
      {"", 0, ""},
      {"ab", 2, "ab"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 4, "\xc3\xa9\xe2\x82\xac"},
      {"\x80\x80\x80", 3, "\x80\x80"},              // each lone continuation byte is one replacement
      {"\xf0\x9f\x98" "x", 2, "\xf0\x9f\x98" "x"},  // a truncated sequence is one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(kit::count_code_points(c.bytes), c.count);
    EXPECT_EQ(kit::first_code_points(c.bytes, 2), c.first_two);
  }
}

TEST(CharBoundaries, MoveOverContinuationBytes) {
  const std::string text = "a\xe2\x82\xac" "b";  // a € b: the euro sign is bytes 1 to 3
  struct Case {
    std::size_t at, before, after;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 4}, {3, 1, 4}, {4, 4, 4}, {5, 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(kit::char_start_at_or_before(text, c.at), c.before);
    EXPECT_EQ(kit::char_start_at_or_after(text, c.at), c.after);
  }
  EXPECT_EQ(kit::char_start_at_or_before("\x80\x80", 1), 0u);
}

TEST(CutWithEllipsis, KeepsTextUpToTheLimitAndCutsLongerTextAtACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";
  const std::string cut = "\xe2\x80\xa6";  // …
  struct Case {
    std::string text;
    std::size_t most;
    std::string want;
  } cases[] = {
      {"abcdefgh", 9, "abcdefgh"},         // one under the limit
      {"abcdefgh", 8, "abcdefgh"},         // at it
      {"abcdefgh", 7, "abcd" + cut},       // one over
      {"ab" + euro + "ghi", 7, "ab" + cut},  // the cut at byte 4 falls in the euro sign (bytes 2 to 4): it goes whole
      {"abc" + euro + "hi", 7, "abc" + cut},  // the sign's bytes 3 to 5
      {"abcdefgh", 3, cut},
      {"abcdefgh", 2, ""},                 // not even the ellipsis fits
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.most));
    std::string got = kit::cut_with_ellipsis(c.text, c.most);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.most);
  }
}

TEST(CompleteUtf8Prefix, StopsOnlyBeforeAnUnfinishedCharacter) {
  struct Case {
    std::string bytes;
    std::size_t prefix;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xe2\x82\xac", 4},          // whole
      {"a\xe2\x82", 1},               // the euro sign's last byte is still to come
      {"a\xe2", 1},
      {"a\xf0\x9f\x98", 1},
      {"a\xc3", 1},
      {"a\xff", 2},                    // starts nothing
      {"a\xc0", 2},                    // an overlong lead starts nothing
      {"a\xe0\x80", 3},               // ill-formed already: no later byte can mend it
      {"a\xed\xa0", 3},               // a surrogate
      {"a\xf4\x90", 3},               // above U+10FFFF
      {"\x80\x80\x80", 3},           // continuation bytes only
      {"\xc3\xa9\x80", 3},           // a whole character, then a stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(kit::complete_utf8_prefix(c.bytes), c.prefix);
  }
}

TEST(Hex, EncodesEachByteAsTwoLowercaseDigits) {
  EXPECT_EQ(kit::hex_encode(std::string_view("")), "");
  EXPECT_EQ(kit::hex_encode(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  const std::uint8_t bytes[] = {0xde, 0xad, 0x0b};
  EXPECT_EQ(kit::hex_encode(bytes), "dead0b");
}

TEST(UrlEncoding, PercentKeepsUnreservedBytesAndFormAlsoWritesSpacesAsPlus) {
  EXPECT_EQ(kit::percent_encode("a b&c=d\r\n~._-Z9*+"), "a%20b%26c%3Dd%0D%0A~._-Z9%2A%2B");
  EXPECT_EQ(kit::percent_encode("\xc3\xa9"), "%C3%A9");
  std::string form = "q=";
  kit::append_form_encoded(form, "a b&c=d\r\n~._-Z9*+");
  EXPECT_EQ(form, "q=a+b%26c%3Dd%0D%0A%7E._-Z9*%2B");
}

TEST(EqualIgnoringAsciiCase, OnlyAsciiLettersLoseTheirCase) {
  EXPECT_TRUE(kit::equal_ignoring_ascii_case("Location:", "location:"));
  EXPECT_TRUE(kit::equal_ignoring_ascii_case("00AB", "00ab"));
  EXPECT_FALSE(kit::equal_ignoring_ascii_case("ab", "abc"));
  EXPECT_FALSE(kit::equal_ignoring_ascii_case("[", "{"));  // 0x5b and 0x7b differ by the case bit only
  EXPECT_FALSE(kit::equal_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));  // É and é are not ASCII
}

TEST(SecondsText, WholeSecondsBareAndFractionsWithoutTrailingZeros) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds limit;
    const char* text;
  } cases[] = {
      {0ms, "0"}, {10s, "10"}, {1500ms, "1.5"}, {250ms, "0.25"}, {2001ms, "2.001"}, {1200us, "0.001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kit::seconds_text(c.limit), c.text);
  }
}

TEST(Base64, EncodesBothForms) {
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(kit::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(kit::base64url_encode(c.bytes), c.url);
    EXPECT_EQ(*kit::base64_decode(c.standard), c.bytes);
    EXPECT_EQ(*kit::base64url_decode(c.url), c.bytes);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    bool url;
    std::string text, error;
  } cases[] = {
      {false, "Zg", "Invalid padding"},                      // padding required
      {false, "Zg=", "Invalid padding"},
      {false, "Zg===", "Invalid padding"},
      {false, "Zm9v====", "Invalid padding"},
      {false, "Zh==", "Invalid last symbol 104, offset 1."},  // spare bits set
      {false, "Zm9=", "Invalid last symbol 57, offset 2."},
      {false, "Zm9vZ", "Invalid input length: 5"},
      {false, "Zm 9v", "Invalid symbol 32, offset 2."},
      {false, "Zm9v\n", "Invalid symbol 10, offset 4."},
      {false, "-_-_", "Invalid symbol 45, offset 0."},
      {false, "Zg=a", "Invalid symbol 61, offset 2."},
      {true, "Zg==", "Invalid padding"},
      {true, "Zh", "Invalid last symbol 104, offset 1."},
      {true, "+/+/", "Invalid symbol 43, offset 0."},
      {true, "a", "Invalid input length: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = c.url ? kit::base64url_decode(c.text) : kit::base64_decode(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error_text(), c.error);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(*kit::base64_decode(kit::base64_encode(part)), part);
    EXPECT_EQ(*kit::base64url_decode(kit::base64url_encode(part)), part);
  }
  const std::uint8_t key[] = {1, 2};
  EXPECT_EQ(kit::base64url_encode(key), "AQI");
}

}  // namespace
