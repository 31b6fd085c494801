#include "shared/tools/terminal/internal/quote.h"

#include <cstdio>

#include "base/kit/text.h"
#include "base/kit/unicode.h"

namespace terminal {
namespace {

// Printable and not a character that joins the grapheme before it.
bool shown_as_is(char32_t c) { return kit::is_printable(c) && !kit::extends_grapheme(c); }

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
