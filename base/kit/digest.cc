#include "base/kit/digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "base/kit/text.h"

namespace kit {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_encode(std::span<const std::uint8_t>(digest, length));
}

}  // namespace kit
