// This computer's pairing identity, derived from its 32-byte seed: the Ed25519 identity key pair, the Noise
// static key pair (X25519) and the signatures made with the identity key. Loaded once at start and then shared
// read-only by the relay task, every phone session and the pairing commands. Thread safety: a const Identity
// may be used from any number of threads; the free functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "handshake/noise.h"

namespace handshake {

using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Label hashed before the seed into the Noise static private key (25 bytes).
inline constexpr std::string_view kNoiseStaticLabel = "Qel Orvane Noise static 1";
// Signing context of an introduction's signature over a Noise static key (22 bytes).
inline constexpr std::string_view kNoiseKeyContext = "Qel Orvane noise key 1";
// Signing context of the answer to the relay's challenge (22 bytes). It differs from kNoiseKeyContext so that
// a signature made for the relay can never serve as an introduction.
inline constexpr std::string_view kRelayRegisterContext = "Qel Orvane relay reg 1";

class Identity {
 public:
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();  // overwrites the seed and the Noise private key with zeros

  const Seed& seed() const { return seed_; }
  const Key& public_key() const { return public_key_; }   // Ed25519, compressed Edwards point
  const Key& noise_private() const { return noise_private_; }  // SHA-256(label || seed), unclamped
  const Key& noise_public() const { return noise_public_; }

 private:
  friend Identity identity_from_seed(const Seed& seed);
  Identity() = default;
  Seed seed_{};
  Key public_key_{};
  Key noise_private_{};
  Key noise_public_{};
};

// The identity made from a seed: RFC 8032 key pair, Noise key as above. It cannot fail.
Identity identity_from_seed(const Seed& seed);

// The name under which the relay knows this computer: SHA-256 of the 32-byte identity public key as base64url
// without padding, 43 characters.
std::string relay_id(const Identity& identity);

// A fresh seed from the system random generator; HandshakeError::Randomness when the source fails.
Result<Seed> new_seed();

// The identity key's signature over kNoiseKeyContext followed by the identity's Noise static public key.
// Deterministic; it cannot fail.
Signature sign_noise_key(const Identity& identity);

// The identity key's signature over kRelayRegisterContext followed by the relay's nonce bytes.
Signature sign_relay_challenge(const Identity& identity, ByteView nonce);

// True when `signature` (64 bytes) is a valid Ed25519 signature by `public_key` (32 bytes) over
// kNoiseKeyContext followed by `signed_key`. Strict: S below the group order, public key and R points of the
// curve and not of small order, R recomputed byte for byte. Any other size gives false.
bool verify_key_signature(ByteView public_key, ByteView signed_key, ByteView signature);

}  // namespace handshake
