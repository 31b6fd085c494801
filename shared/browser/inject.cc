#include "shared/browser/inject.h"

#include <cstdlib>
#include <cstdint>

#include "base/kit/files.h"
#include "base/kit/log.h"

namespace browser::inject {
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

// True when `s` holds nothing but Unicode white space.
bool blank(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
      "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  while (!s.empty()) {
    bool found = false;
    for (auto sp : kSpaces) {
      if (s.substr(0, sp.size()) == sp) {
        s.remove_prefix(sp.size());
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::string_view builtin_script() { return internal::kInjectedScript; }
std::string_view builtin_keyboard_layout() { return internal::kKeyboardLayout; }

std::optional<std::filesystem::path> override_folder() {
  const char* v = std::getenv("QEL_BROWSER_JS_DIR");
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  if (!valid_utf8(value)) return std::nullopt;
  if (blank(value)) return std::nullopt;
  return std::filesystem::path(std::string(value));
}

Asset load_asset(const std::optional<std::filesystem::path>& folder, std::string_view name,
                 std::string_view builtin) {
  if (!folder) return Asset(builtin);
  std::filesystem::path path = *folder / std::string(name);
  // Read with the system's own calls, so that a folder of that name fails as the system says instead of reading
  // as an empty text.
  kit::Result<std::string> read = kit::read_file(path);
  std::string error = read ? "stream did not contain valid UTF-8" : read.error_text();
  if (read && valid_utf8(*read)) {
    kit::log("browser", "using " + std::string(name) + " from " + path.string());
    return Asset(std::move(*read));
  }
  kit::log("browser", std::string(name) + " could not be read from " + path.string() + " (" + error +
                          "); using the one built in");
  return Asset(builtin);
}

std::string install_script() {
  Asset script = load_asset(override_folder(), "injectedScript.js", builtin_script());
  const json::Value options = {
      {"browserName", "chromium"},     {"customEngines", json::Value::array()},
      {"isUnderTest", false},          {"isUtilityWorld", false},
      {"sdkLanguage", "javascript"},   {"shouldPrependErrorPrefix", false},
      {"stableRafCount", 1},           {"testIdAttributeName", "data-testid"},
  };
  std::string out;
  out.reserve(script.view().size() + 256);
  out += "window.";
  out += kProperty;
  out += " = (() => {\n  const module = {};\n";
  out += script.view();
  out += "\n  return new (module.exports.InjectedScript())(globalThis, ";
  out += options.dump();
  out += ");\n})();";
  return out;
}

std::optional<std::string> exception_text(const json::Value& result) {
  if (!result.is_object() || !result.contains("exceptionDetails")) return std::nullopt;
  const json::Value& details = result["exceptionDetails"];
  std::string text = "the page threw something with no description";
  const json::Value::json_pointer description("/exception/description");
  if (details.is_object() && details.contains(description) && details.at(description).is_string())
    text = details.at(description).get<std::string>();
  else if (details.is_object() && details.contains("text") && details["text"].is_string())
    text = details["text"].get<std::string>();
  if (auto lf = text.find('\n'); lf != std::string::npos) {
    text.resize(lf);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

}  // namespace browser::inject
