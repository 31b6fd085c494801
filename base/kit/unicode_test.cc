#include "base/kit/unicode.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Unicode, Classes) {
  const struct {
    char32_t c;
    bool word, printable, extends;
  } cases[] = {
      {U'a', true, true, false},
      {U'_', true, true, false},
      {U'7', true, true, false},
      {U' ', false, true, false},
      {U'-', false, true, false},
      {0x7F, false, false, false},     // a control
      {0x00A0, false, false, false},   // no-break space: a separator
      {0x00AD, false, false, false},   // soft hyphen: a format character
      {0x0416, true, true, false},     // Ж
      {0x0663, true, true, false},     // Arabic-Indic digit three
      {0x0301, true, true, true},      // combining acute accent
      {0x0BBE, true, true, true},      // Tamil vowel sign aa: a spacing mark that extends
      {0x1160, true, true, false},     // Hangul jungseong filler: a letter, shown as it is
      {0x200B, false, false, false},   // zero width space
      {0x200C, true, false, true},     // zero width non-joiner
      {0x200D, true, false, false},    // zero width joiner
      {0x203F, true, true, false},     // undertie: connector punctuation
      {0x216B, true, true, false},     // Ⅻ: a letter number
      {0x24B6, true, true, false},     // Ⓐ: a symbol that is alphabetic
      {0x3007, true, true, false},     // ideographic number zero
      {0x65E5, true, true, false},     // 日
      {0xE000, false, false, false},   // private use
      {0xFE0F, true, true, true},      // variation selector
      {0xFFFD, false, true, false},    // replacement character
      {0x1F600, false, true, false},   // emoji
      {0x10FFFF, false, false, false}, // unassigned
  };
  for (const auto& c : cases) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c.c));
    SCOPED_TRACE(name);
    EXPECT_EQ(kit::is_word_character(c.c), c.word);
    EXPECT_EQ(kit::is_printable(c.c), c.printable);
    EXPECT_EQ(kit::extends_grapheme(c.c), c.extends);
  }
}

TEST(Unicode, WordRangesAreSortedAndApart) {
  auto ranges = kit::word_character_ranges();
  ASSERT_FALSE(ranges.empty());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].first, ranges[i].last);
    if (i > 0) {
      EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);  // touching ranges would have been one
    }
  }
  EXPECT_LE(ranges.back().last, 0x10FFFFu);
  EXPECT_EQ(kit::unicode_version(), "15.0.0");
}

}  // namespace
