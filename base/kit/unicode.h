// Unicode character classes built from the Unicode Character Database (see unicode_tables.py), not from the
// C library's locale, whose classes only approximate them. Callers: the search tool's regular expressions, the
// terminal's quoted form. Thread safety: pure functions over constant tables.
//
//   kit::is_word_character(U'Ⅻ');       // true: a letter number
//   kit::is_printable(U'\u00AD');        // false: a format character
//   kit::extends_grapheme(U'\u0301');    // true: a combining mark
#pragma once

#include <span>
#include <string_view>

namespace kit {

struct CodePointRange {
  char32_t first, last;  // inclusive
};

// The Unicode version the classes follow.
std::string_view unicode_version();

// The word characters of Unicode regular expressions (the `\w` class): Alphabetic (letters, letter numbers
// and the other alphabetic characters), marks, decimal digits, connector punctuation and Join_Control.
bool is_word_character(char32_t c);
// The same set as sorted, disjoint ranges, for building a regular-expression class.
std::span<const CodePointRange> word_character_ranges();

// Printable: every character but controls, format characters, surrogates, private use, unassigned code points
// and the separators (line, paragraph, and space separators other than U+0020 itself).
bool is_printable(char32_t c);

// Grapheme_Extend: the character joins the grapheme before it (combining marks, some spacing vowel signs, the
// zero-width non-joiner, variation selectors).
bool extends_grapheme(char32_t c);

}  // namespace kit
