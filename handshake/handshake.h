// The pairing handshake's introductions: the desktop's (payload of Noise message 2) and the phone's (payload of
// Noise message 3, read and checked here), each binding an Ed25519 identity to the Noise static key its side
// used. Phone sessions call these while they run the XX handshake as the responder; the texts of the errors
// are in handshake/error.h. Thread safety: free functions, no shared state.
//
//   auto hs = NoiseHandshake::start({NoiseRole::Responder, prologue_bytes(), id.noise_private()});
//   ... read message 1, write message 2 with introduction({1, identity_text, sig_text, name}) ...
//   auto phone = read_phone_payload(std::move(*hs), frame3);   // checks in a fixed order, first failure wins
//   if (!phone) return phone.error().as_error();
//   SessionCipher cipher(std::move(phone->transport));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handshake/error.h"
#include "handshake/identity.h"
#include "handshake/noise.h"

namespace handshake {

// The pairing protocol version both sides speak, and the byte in front of Noise message 1.
inline constexpr unsigned kPairingVersion = 1;
// The Noise prologue of the pairing protocol (11 bytes), the same on the phone's side.
inline constexpr std::string_view kPrologue = "QelPair/1.0";
inline ByteView prologue_bytes() {
  return ByteView(reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size());
}

// The desktop's introduction: written compactly, members in this order.
struct DesktopIntroduction {
  unsigned v = kPairingVersion;
  std::string identity;  // base64url of the identity public key, 43 characters
  std::string sig;       // base64url of sign_noise_key, 86 characters
  std::string name;      // this computer's name, 1 to 100 characters (the session checks it)
};

// The JSON text {"v":1,"identity":…,"sig":…,"name":…} as bytes; strings escape only the quotation mark, the
// backslash and control characters.
Bytes introduction(const DesktopIntroduction& intro);

// What the phone's introduction yields once every check has passed.
struct PhonePayload {
  Key identity{};                   // the phone's Ed25519 public key
  std::string name;                 // 1 to 100 characters
  std::string platform;             // 1 to 32 characters
  std::optional<Key> token;         // the pairing token it scanned, when it brings one
  std::optional<std::string> push;  // not checked, handed on
};

struct PhoneIntroduction {
  PhonePayload payload;
  NoiseTransport transport;  // the finished handshake's transport state
};

// Reads Noise message 3 from `frame` with `responder` (which has written message 2) and checks the phone's
// introduction, in this order; the first failure is the result:
//  1. the Noise message                      Encryption
//  2. the payload as one PhonePayload        Protocol "the phone's introduction"
//  3. `v` is 1                               Version with the number
//  4. `identity` decodes to 32 bytes         Protocol "the phone's identity"
//  5. `sig` decodes to 64 bytes              Protocol "the phone's signature"
//  6. the handshake has the phone's key      Protocol "no phone key in the handshake"
//  7. `sig` signs that key                   Unsigned
//  8. `token`, when present                  Protocol "the pairing token"
//  9. `platform`, 1 to 32 characters         Protocol "the phone's platform"
// 10. `name`, 1 to 100 characters            Protocol "the phone's name"
// 11. the switch to transport mode           Encryption
Result<PhoneIntroduction> read_phone_payload(NoiseHandshake responder, ByteView frame);

// Accepts a text of 1 to `most` characters (Unicode code points); otherwise Protocol with `naming`.
Status bounded_text(std::string_view text, std::size_t most, std::string_view naming);

// A pairing token from its base64url text (strict, no padding): 32 bytes, or Protocol "the pairing token".
Result<Key> pairing_token(std::string_view text);

}  // namespace handshake
