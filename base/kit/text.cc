#include "base/kit/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kit {

int utf8_sequence_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (at + i >= s.size() || byte(at + i) < lo || byte(at + i) > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point of the well-formed sequence of `len` bytes at `at`.
char32_t decode(std::string_view s, std::size_t at, int len) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (len == 1) return byte(at);
  // A lead byte of `len` bytes spends len + 1 high bits on the length: 110xxxxx, 1110xxxx, 11110xxx.
  char32_t c = byte(at) & (0xFF >> (len + 1));
  for (int i = 1; i < len; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  return c;
}

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // The whole groups of three are written in place, not appended one symbol at a time.
  out.resize(bytes.size() / 3 * 4);
  char* at = out.data();
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    *at++ = alphabet[(n >> 18) & 0x3F];
    *at++ = alphabet[(n >> 12) & 0x3F];
    *at++ = alphabet[(n >> 6) & 0x3F];
    *at++ = alphabet[n & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = b(i) << 16;
    if (rest == 2) n |= b(i + 1) << 8;
    out += alphabet[(n >> 18) & 0x3F];
    out += alphabet[(n >> 12) & 0x3F];
    if (rest == 2) out += alphabet[(n >> 6) & 0x3F];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  std::size_t end = 0;  // the symbols before any padding
  for (; end < text.size() && text[end] != '='; ++end) {
    unsigned char c = static_cast<unsigned char>(text[end]);
    if (value[c] < 0) return error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(end) + ".");
  }
  std::size_t pads = text.size() - end;
  for (std::size_t i = end; i < text.size(); ++i) {
    if (text[i] != '=') return error("Invalid symbol 61, offset " + std::to_string(end) + ".");
  }
  std::size_t rest = end % 4;
  if (rest == 1) return error("Invalid input length: " + std::to_string(end));
  std::size_t want_pads = padded ? (4 - rest) % 4 : 0;
  if (pads != want_pads) return error("Invalid padding");
  if (rest > 0) {
    unsigned char last = static_cast<unsigned char>(text[end - 1]);
    int spare = rest == 2 ? 0x0F : 0x03;
    if (value[last] & spare) {
      return error("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(end - 1) + ".");
    }
  }

  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int len = utf8_sequence_at(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(replacement);
      i += -len;
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    int len = utf8_sequence_at(bytes, i);
    if (len <= 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

char32_t next_code_point(std::string_view bytes, std::size_t& i) {
  int len = utf8_sequence_at(bytes, i);
  if (len <= 0) {
    i += static_cast<std::size_t>(-len);
    return 0xFFFD;
  }
  char32_t cp = decode(bytes, i, len);
  i += static_cast<std::size_t>(len);
  return cp;
}

std::size_t count_code_points(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++count) (void)next_code_point(bytes, i);
  return count;
}

std::string_view first_code_points(std::string_view bytes, std::size_t most) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < most && i < bytes.size(); ++count) (void)next_code_point(bytes, i);
  return bytes.substr(0, i);
}

std::size_t char_start_at_or_before(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return bytes.size();
  while (at > 0 && is_continuation(bytes[at])) --at;
  return at;
}

std::size_t char_start_at_or_after(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && is_continuation(bytes[at])) ++at;
  return at;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t most) {
  static constexpr std::string_view kCut = "\u2026";
  if (text.size() <= most) return std::string(text);
  if (most < kCut.size()) return {};
  std::string out(text.substr(0, char_start_at_or_before(text, most - kCut.size())));
  out += kCut;
  return out;
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // A character has at most three bytes after its lead byte, so only the last three can be unfinished.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t at = n - back;
    if (is_continuation(bytes[at])) continue;
    // Cut short by the end alone: the lead byte starts a sequence and every byte after it fits.
    const bool starts = static_cast<unsigned char>(bytes[at]) >= 0xC2 && static_cast<unsigned char>(bytes[at]) <= 0xF4;
    return starts && utf8_sequence_at(bytes, at) == -static_cast<int>(back) ? at : n;
  }
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    int len = 0;
    for (int back = 1; back <= 4 && back <= static_cast<int>(text.size()); ++back) {
      if (utf8_sequence_at(text, text.size() - back) == back) {
        len = back;
        break;
      }
    }
    if (len == 0 || !is_white_space(decode(text, text.size() - len, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    int len = utf8_sequence_at(text, 0);
    if (len <= 0 || !is_white_space(decode(text, 0, len))) break;
    text.remove_prefix(len);
  }
  return trim_end(text);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}
std::string hex_encode(std::span<const std::uint8_t> bytes) { return hex_encode(as_chars(bytes)); }

namespace {

// Appends `text`, each byte that `keep` refuses written as %XX (and a space as '+' when `plus_for_space`).
template <class Keep>
void append_escaped(std::string& out, std::string_view text, Keep keep, bool plus_for_space) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (plus_for_space && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
}

bool alphanumeric(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, [](unsigned char c) { return alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~'; },
                 false);
  return out;
}

void append_form_encoded(std::string& out, std::string_view text) {
  append_escaped(out, text, [](unsigned char c) { return alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_'; },
                 true);
}

std::string seconds_text(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }
std::string base64_encode(std::span<const std::uint8_t> bytes) { return base64_encode(as_chars(bytes)); }
Result<std::string> base64_decode(std::string_view text) { return decode(text, standard_alphabet, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_alphabet, false); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return base64url_encode(as_chars(bytes)); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, url_alphabet, false); }

}  // namespace kit

namespace kit {

std::size_t grown_capacity(std::size_t capacity, std::size_t needed, std::size_t most) {
  if (needed <= capacity) return capacity;
  return std::max(needed, std::min(2 * capacity, most));
}

void grow_exactly(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  std::string larger;
  larger.reserve(capacity);
  larger.append(text);
  text.swap(larger);
}

}  // namespace kit
