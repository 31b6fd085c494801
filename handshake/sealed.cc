#include "handshake/sealed.h"

#include <algorithm>

namespace handshake {

Result<std::vector<Bytes>> seal(SessionCipher& cipher, ByteView message) {
  if (message.size() > kMaxSealedMessage) return HandshakeError::of(HandshakeError::TooLarge);
  std::vector<Bytes> parts;
  parts.reserve(message.empty() ? 1 : (message.size() + kMaxPartData - 1) / kMaxPartData);
  Bytes plain;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(kMaxPartData, message.size() - at);
    bool last = at + n == message.size();
    plain.resize(1 + n);
    plain[0] = last ? 0 : 1;
    std::copy_n(message.data() + at, n, plain.data() + 1);
    auto part = seal_part(cipher, plain);
    if (!part) return part.error();
    parts.push_back(std::move(*part));
    at += n;
  } while (at < message.size());
  return parts;
}

Result<Bytes> seal_part(SessionCipher& cipher, ByteView plaintext) {
  if (plaintext.size() > kMaxPartPlaintext) return HandshakeError::of(HandshakeError::TooLarge);
  CipherState& out = cipher.transport_.sending();
  Bytes sealed(plaintext.size() + kNoiseTag);
  if (!out.has_key()) return HandshakeError::encryption("no sending key");
  if (auto s = out.encrypt_into({}, plaintext, sealed.data()); !s) return s.error();
  if (++cipher.sent_ % kRekeyInterval == 0) {
    if (auto s = out.rekey(); !s) return s.error();
  }
  return sealed;
}

Result<std::optional<Bytes>> open(SessionCipher& cipher, ByteView frame) {
  if (frame.size() < kNoiseTag || frame.size() > kNoiseMaxMessage) {
    return HandshakeError::protocol("a sealed message of an impossible size");
  }
  CipherState& in = cipher.transport_.receiving();
  if (!in.has_key()) return HandshakeError::encryption("no receiving key");
  Bytes plain(frame.size() - kNoiseTag);
  if (auto s = in.decrypt_into({}, frame, plain.data()); !s) return s.error();
  if (++cipher.received_ % kRekeyInterval == 0) {
    if (auto s = in.rekey(); !s) return s.error();
  }
  if (plain.empty()) return HandshakeError::protocol("an empty part");
  Bytes& buffer = cipher.buffer_;
  if (buffer.size() + (plain.size() - 1) > kMaxSealedMessage) {
    Bytes().swap(buffer);
    return HandshakeError::of(HandshakeError::TooLarge);
  }
  const std::uint8_t flag = plain[0];
  if (flag > 1) {
    Bytes().swap(buffer);
    return HandshakeError::protocol("a part that says neither more nor last");
  }
  buffer.insert(buffer.end(), plain.begin() + 1, plain.end());
  if (flag == 1) return std::optional<Bytes>();
  Bytes message;
  message.swap(buffer);
  return std::optional<Bytes>(std::move(message));
}

}  // namespace handshake
