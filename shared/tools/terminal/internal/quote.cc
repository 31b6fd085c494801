#include "shared/tools/terminal/internal/quote.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdio>

#include "shared/kit/text.h"

namespace terminal {
namespace {

// The Unicode character classes of the C.UTF-8 locale, or none when the system lacks it.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_blank_other_than_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

// Printable and not a mark that joins the character before it.
bool shown_as_is(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c < 0xA0 || is_blank_other_than_space(c) || is_private_use(c)) return false;
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  if (!iswprint_l(static_cast<wint_t>(c), loc)) return false;
  // Zero width in a printable character means a combining (extending) mark.
  const locale_t previous = uselocale(loc);
  const int width = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return width != 0;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = kit::next_code_point(text, i);
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (shown_as_is(c)) {
      kit::append_utf8(out, c);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    }
  }
  out += '"';
  return out;
}

}  // namespace terminal
