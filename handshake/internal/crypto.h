// The primitives under the Noise layer and the identity, on OpenSSL 3 (BLAKE2s-256, HMAC, X25519,
// ChaCha20-Poly1305, SHA-256, Ed25519 signing) and libsodium (strict Ed25519 verification).
// Thread safety: every function is safe from any thread; an Aead object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace handshake::internal {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kTagSize = 16;

// The text of OpenSSL's error queue (which is emptied), after `what`.
std::string openssl_error(const char* what);

// Ends the process when a primitive that cannot fail on a working crypto library did fail.
[[noreturn]] void crypto_library_failed(const char* what);

// Overwrites secret bytes with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

// BLAKE2s-256 of a || b.
Bytes32 blake2s(ByteView a, ByteView b = {});
// HMAC-BLAKE2s (block 64 bytes) of a || b under `key` (at most 64 bytes).
Bytes32 hmac_blake2s(ByteView key, ByteView a, ByteView b = {});
// SHA-256 of a || b.
Bytes32 sha256(ByteView a, ByteView b = {});

// X25519 public key of a private key (clamped as RFC 7748 says; the stored bytes are not changed).
bool x25519_public(const Bytes32& priv, Bytes32& pub, std::string& why);

// An X25519 private key held by the crypto library, so that its public key is computed once and every
// agreement with it costs one scalar multiplication.
class X25519Key {
 public:
  X25519Key();
  ~X25519Key();
  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;

  // Takes the private key; gives false (with `why`) when the library refuses it.
  bool set(const Bytes32& priv, std::string& why);
  const Bytes32& public_key() const { return pub_; }
  // The shared secret with `peer`; fails (with `why`) on a low-order peer key whose result is all zeros.
  bool agree(const Bytes32& peer, Bytes32& out, std::string& why) const;

 private:
  struct Pkey;
  std::unique_ptr<Pkey> key_;
  Bytes32 pub_{};
};

// Ed25519 public key of a 32-byte seed (RFC 8032 §5.1.5).
Bytes32 ed25519_public(const Bytes32& seed);
// Deterministic Ed25519 signature of a || b under the key made from `seed`.
Bytes64 ed25519_sign(const Bytes32& seed, ByteView a, ByteView b = {});
// Strict RFC 8032 verification: canonical S, A and R points of the curve, neither of small order.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// ChaCha20-Poly1305 with the Noise nonce layout (32 zero bits, then the 64-bit counter little-endian). With no
// text to encrypt or decrypt, `out` is not touched and may be null.
class Aead {
 public:
  Aead();
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // `out` must hold plain.size() + 16 bytes; it may be the same memory as `plain`.
  bool seal(const Bytes32& key, std::uint64_t nonce, ByteView ad, ByteView plain, std::uint8_t* out,
            std::string& why);
  // `out` must hold sealed.size() - 16 bytes; it may be the same memory as `sealed`. False when the tag
  // does not authenticate.
  bool open(const Bytes32& key, std::uint64_t nonce, ByteView ad, ByteView sealed, std::uint8_t* out,
            std::string& why);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace handshake::internal
