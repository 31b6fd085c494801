#include "base/search/encoding.h"

#include "base/kit/text.h"

namespace search {

Bom sniff_bom(std::string_view h, size_t* length) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    *length = 3;
    return Bom::utf8;
  }
  if (h.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
    *length = 2;
    return Bom::utf16le;
  }
  if (h.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    *length = 2;
    return Bom::utf16be;
  }
  *length = 0;
  return Bom::none;
}

void Utf16Decoder::decode(std::string_view bytes, std::string& out) {
  size_t i = 0;
  auto unit_from = [&](unsigned char a, unsigned char b) -> char16_t {
    return big_endian_ ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  };
  auto put = [&](char16_t u) {
    if (high_) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        char32_t cp = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (u - 0xDC00);
        kit::append_utf8(out, cp);
        high_ = 0;
        return;
      }
      kit::append_utf8(out, 0xFFFD);
      high_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      kit::append_utf8(out, 0xFFFD);
    } else {
      kit::append_utf8(out, u);
    }
  };
  if (odd_ >= 0 && !bytes.empty()) {
    put(unit_from(static_cast<unsigned char>(odd_), static_cast<unsigned char>(bytes[0])));
    odd_ = -1;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2)
    put(unit_from(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1])));
  if (i < bytes.size()) odd_ = static_cast<unsigned char>(bytes[i]);
}

void Utf16Decoder::finish(std::string& out) {
  if (high_) kit::append_utf8(out, 0xFFFD);
  if (odd_ >= 0) kit::append_utf8(out, 0xFFFD);
  high_ = 0;
  odd_ = -1;
}

}  // namespace search
