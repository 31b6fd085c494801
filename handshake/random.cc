#include "handshake/random.h"

#include "base/kit/random.h"

namespace handshake {

Status fill_random(std::span<std::uint8_t> out) {
  if (auto s = kit::fill_random(out); !s) return HandshakeError::randomness(s.error_text());
  return {};
}

}  // namespace handshake
