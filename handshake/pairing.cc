#include "handshake/pairing.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "handshake/random.h"

namespace handshake {

namespace {
constexpr std::uint32_t kCodes = 100000;
constexpr std::uint32_t kFairLimit = 4294900000u;  // the largest multiple of kCodes below 2^32
}  // namespace

Result<std::string> draw_pin() {
  std::uint32_t number = 0;
  do {
    std::array<std::uint8_t, 4> bytes{};
    if (auto drawn = fill_random(bytes); !drawn) return drawn.error();
    number = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  } while (number >= kFairLimit);
  char text[8];
  std::snprintf(text, sizeof text, "%05u", static_cast<unsigned>(number % kCodes));
  return std::string(text);
}

bool same_code(std::string_view typed, std::string_view code) {
  // The length of a code is no secret (it is always five digits); its bytes are.
  if (typed.size() != code.size()) return false;
  return CRYPTO_memcmp(typed.data(), code.data(), code.size()) == 0;
}

bool same_token(const Key& a, const Key& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace handshake
