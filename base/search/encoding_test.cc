#include "base/search/encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(SniffBom, KnowsTheThreeMarks) {
  const struct {
    std::string head;
    search::Bom bom;
    size_t length;
  } cases[] = {
      {"\xEF\xBB\xBFx", search::Bom::utf8, 3},
      {"\xFF\xFEx", search::Bom::utf16le, 2},
      {"\xFE\xFFx", search::Bom::utf16be, 2},
      {"\xEF\xBB", search::Bom::none, 0},
      {"plain", search::Bom::none, 0},
      {"", search::Bom::none, 0},
  };
  for (const auto& c : cases) {
    size_t len = 99;
    EXPECT_EQ(search::sniff_bom(c.head, &len), c.bom) << c.head;
    EXPECT_EQ(len, c.length);
  }
}

TEST(Utf16Decoder, SameTextWhereverThePiecesSplit) {
  // "a€😀" then a lone low surrogate, little-endian, and an odd last byte.
  const std::string bytes("a\0\xAC\x20\x3D\xD8\x00\xDE\x00\xDC" "z", 11);
  const std::string expected = "a€😀\uFFFD\uFFFD";
  for (size_t split = 0; split <= bytes.size(); ++split) {
    SCOPED_TRACE(split);
    search::Utf16Decoder d(false);
    std::string out;
    d.decode(std::string_view(bytes).substr(0, split), out);
    d.decode(std::string_view(bytes).substr(split), out);
    d.finish(out);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
