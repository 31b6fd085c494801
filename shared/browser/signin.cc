// A first form of saved sign-ins: the site key, and no jar ever found or saved.
#include "shared/browser/signin.h"

namespace session {

std::optional<std::string> site_key(std::string_view address) {
  std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(authority[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      key += static_cast<char>(c);
    } else {
      key += '_';
      // One "_" per character, not per byte.
      while (c >= 0xc0 && i + 1 < authority.size() && (static_cast<unsigned char>(authority[i + 1]) & 0xc0) == 0x80)
        ++i;
    }
  }
  return key;
}

std::optional<Jar> read_jar(const std::filesystem::path&, const std::string&) { return std::nullopt; }

rt::Awaitable<kit::Result<std::string>> save(std::filesystem::path, cdp::Session, std::string) {
  co_return kit::error("no saved sign-in");
}

}  // namespace session
