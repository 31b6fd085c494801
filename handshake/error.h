// The error of the pairing handshake module: Noise handshake, introductions, sealed framing and the randomness
// drawn for pairing. Each variant has one fixed English text (`describe_error`), which is what logs and session
// end reasons show. `Result<T>` carries a value or a `HandshakeError`; `as_error()` turns one into a `kit::Error`.
// Thread safety: plain value types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/kit/result.h"

namespace handshake {

struct HandshakeError {
  // The variants, in this order.
  enum Kind : std::uint8_t {
    Version,          // the other side's protocol version (in `version`)
    Protocol,         // a fixed text naming what was wrong (in `detail`)
    Encryption,       // the Noise layer's own reason (in `detail`, never shown)
    Unsigned,         // an identity that did not sign the key it presented
    WrongComputer,    // part of the type; nothing raises it
    TooLarge,         // over the sealed-message limits
    Randomness,       // the system random generator's failure text (in `detail`)
    NotAPairingCode,  // part of the type; nothing raises it
  };

  Kind kind = Protocol;
  unsigned version = 0;
  std::string detail;

  static HandshakeError version_error(unsigned v) { return {Version, v, {}}; }
  static HandshakeError protocol(std::string_view what) { return {Protocol, 0, std::string(what)}; }
  static HandshakeError encryption(std::string_view reason) { return {Encryption, 0, std::string(reason)}; }
  static HandshakeError randomness(std::string_view text) { return {Randomness, 0, std::string(text)}; }
  static HandshakeError of(Kind k) { return {k, 0, {}}; }

  // The error as the rest of the program carries it: its text per `describe_error`.
  kit::Error as_error() const;

  bool operator==(const HandshakeError&) const = default;
};

// The text of an error: "the encryption refused the message", "a message that does not follow the protocol: {}" …
std::string describe_error(const HandshakeError& e);

// A value or a HandshakeError.
template <class T>
using Result = kit::Result<T, HandshakeError>;
using Status = kit::Result<void, HandshakeError>;

}  // namespace handshake
