#include "handshake/error.h"

namespace handshake {

std::string describe_error(const HandshakeError& e) {
  switch (e.kind) {
    case HandshakeError::Version:
      return "the other side speaks version " + std::to_string(e.version) +
             " of the pairing protocol, and this one speaks 1";
    case HandshakeError::Protocol:
      return "a message that does not follow the protocol: " + e.detail;
    case HandshakeError::Encryption:
      return "the encryption refused the message";
    case HandshakeError::Unsigned:
      return "an identity that did not sign the key it presented";
    case HandshakeError::WrongComputer:
      return "this is not the computer that was scanned or paired";
    case HandshakeError::TooLarge:
      return "a message larger than one sealed message can carry";
    case HandshakeError::Randomness:
      return "the system's randomness failed: " + e.detail;
    case HandshakeError::NotAPairingCode:
      return "not a pairing code";
  }
  return "a message that does not follow the protocol: " + e.detail;
}

kit::Error HandshakeError::as_error() const { return kit::error(describe_error(*this)); }

}  // namespace handshake
