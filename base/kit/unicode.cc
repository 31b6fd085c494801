#include "base/kit/unicode.h"

#include <algorithm>

namespace kit {
namespace {

#include "base/kit/unicode_tables.inc"

bool in(std::span<const CodePointRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

}  // namespace

std::string_view unicode_version() { return kUnicodeVersion; }

bool is_word_character(char32_t c) { return in(kWordRanges, c); }
std::span<const CodePointRange> word_character_ranges() { return kWordRanges; }
bool is_printable(char32_t c) { return in(kPrintableRanges, c); }
bool extends_grapheme(char32_t c) { return in(kGraphemeExtendRanges, c); }

}  // namespace kit
