#include "shared/tools/terminal/internal/quote.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

TEST(Quoted, EscapesWhatCannotBeShownAsIs) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"npm run build", "\"npm run build\""},
      {"echo 'hi' \"there\"", "\"echo 'hi' \\\"there\\\"\""},
      {"a\\b\tc\rd\ne", "\"a\\\\b\\tc\\rd\\ne\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"bell\x07 del\x7F", "\"bell\\u{7} del\\u{7f}\""},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"e\xCC\x81", "\"e\\u{301}\""},                // combining acute accent
      {"a\xC2\xA0" "b", "\"a\\u{a0}b\""},             // no-break space
      {"zw\xE2\x80\x8Bj", "\"zw\\u{200b}j\""},        // zero-width space (format character)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // emoji
      {"\xEE\x80\x80", "\"\\u{e000}\""},              // private use
      {"a\u00ADb", "\"a\\u{ad}b\""},                 // soft hyphen (format character)
      {"\u0B95\u0BBE", "\"\u0B95\\u{bbe}\""},         // Tamil vowel sign aa: spacing, but extends the letter
      {"\u1100\u1160", "\"\u1100\u1160\""},           // Hangul filler: a letter of zero width, shown
      {"x\u200Dy\u200Cz", "\"x\\u{200d}y\\u{200c}z\""},  // the joiners are format characters
      {"\u2028\u3000", "\"\\u{2028}\\u{3000}\""},      // line separator, ideographic space
      {"\u216B\u0416\uFFFD", "\"\u216B\u0416\uFFFD\""},  // letters of other scripts, the replacement
      {"\U000E0001\U0010FFFF", "\"\\u{e0001}\\u{10ffff}\""},  // a tag, an unassigned code point
      {"\xE2\x82", "\"\uFFFD\""},                     // a cut-off character reads as one replacement
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoted_form(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace terminal
