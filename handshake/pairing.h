// Pairing helpers of the handshake module: the five-digit code a new phone shows and the person types, and the
// comparisons of a typed code and of a pairing token that take the same time wherever the two differ. Used by
// the pairing slot of the remote state. Thread safety: free functions, no shared state.
#pragma once

#include <string>
#include <string_view>

#include "handshake/error.h"
#include "handshake/noise.h"

namespace handshake {

// A uniformly random number from 0 to 99999 as exactly five digits, leading zeros kept. Draws 32-bit numbers
// from the system random generator until one lies below 4,294,900,000 (a multiple of 100,000), so that every
// code is equally likely. HandshakeError::Randomness when the generator fails.
Result<std::string> draw_pin();

// True when `typed` and `code` have the same length and the same bytes. Every byte pair is compared and the
// results combined without stopping early, so the time taken does not tell where they differ.
bool same_code(std::string_view typed, std::string_view code);

// True when the two 32-byte tokens are equal, compared in constant time.
bool same_token(const Key& a, const Key& b);

}  // namespace handshake
