// The system random generator (the kit's) as the handshake module and pairing draw from it: seeds, Noise
// ephemeral keys, pairing tokens and codes. A failing source is an error, never a predictable value.
// Thread safety: safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "handshake/error.h"

namespace handshake {

// Fills `out` completely with random bytes; on a failure of the source gives HandshakeError::Randomness
// carrying the system's text, and `out` must not be used.
Status fill_random(std::span<std::uint8_t> out);

}  // namespace handshake
