#include "shared/browser/inject.h"

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shared/kit/log.h"

namespace inject {
namespace internal {
extern const std::string_view kInjectedScript;
extern const std::string_view kKeyboardLayout;
}  // namespace internal

namespace {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string_view builtin_script() { return internal::kInjectedScript; }
std::string_view builtin_keyboard_layout() { return internal::kKeyboardLayout; }

std::optional<std::filesystem::path> override_folder() {
  const char* v = std::getenv("QEL_BROWSER_JS_DIR");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

Asset load_asset(const std::optional<std::filesystem::path>& folder, std::string_view name,
                 std::string_view builtin) {
  if (!folder) return Asset(builtin);
  std::filesystem::path path = *folder / std::string(name);
  std::string error;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
  } else {
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
      error = std::strerror(errno);
    } else {
      std::string text = std::move(buf).str();
      if (valid_utf8(text)) {
        kit::log("browser", "using " + std::string(name) + " from " + path.string());
        return Asset(std::move(text));
      }
      error = "stream did not contain valid UTF-8";
    }
  }
  kit::log("browser", std::string(name) + " could not be read from " + path.string() + " (" + error +
                          "); using the one built in");
  return Asset(builtin);
}

}  // namespace inject
