// Byte-order marks and UTF-16 to UTF-8 conversion for the line searcher, which turns a file that starts with a
// UTF-16 mark into UTF-8 text piece by piece. Thread safety: a `Utf16Decoder` belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace search {

enum class Bom { none, utf8, utf16le, utf16be };

// The mark at the start of `head` and its length in bytes (0 for none).
Bom sniff_bom(std::string_view head, size_t* length);

// Turns UTF-16 bytes into UTF-8 across pieces that may split a code unit or a surrogate pair. Unpaired
// surrogates and a last odd byte become U+FFFD.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}
  // Appends the UTF-8 form of `bytes` to `out`.
  void decode(std::string_view bytes, std::string& out);
  // Appends what a split unit or pair left over at the end of the input.
  void finish(std::string& out);

 private:
  bool big_endian_;
  int odd_ = -1;          // a byte waiting for its partner
  char16_t high_ = 0;     // a high surrogate waiting for its low half
};

}  // namespace search
