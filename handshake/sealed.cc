#include "handshake/sealed.h"

#include <algorithm>

namespace handshake {

namespace {

// A part of `plain` plaintext bytes followed by room for the tag, built by `fill` and encrypted in place.
template <class Fill>
Result<Bytes> encrypt_part(CipherState& out, std::uint64_t& sent, std::size_t plain, Fill fill) {
  if (!out.has_key()) return HandshakeError::encryption("no sending key");
  Bytes part(plain + kNoiseTag);
  fill(part.data());
  if (auto s = out.encrypt_into({}, ByteView(part.data(), plain), part.data()); !s) return s.error();
  if (++sent % kRekeyInterval == 0) {
    if (auto s = out.rekey(); !s) return s.error();
  }
  return part;
}

}  // namespace

Result<std::vector<Bytes>> seal(SessionCipher& cipher, ByteView message) {
  if (message.size() > kMaxSealedMessage) return HandshakeError::of(HandshakeError::TooLarge);
  std::vector<Bytes> parts;
  parts.reserve(message.empty() ? 1 : (message.size() + kMaxPartData - 1) / kMaxPartData);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kMaxPartData, message.size() - at);
    const bool last = at + n == message.size();
    auto part = encrypt_part(cipher.transport_.sending(), cipher.sent_, 1 + n, [&](std::uint8_t* p) {
      p[0] = last ? 0 : 1;
      std::copy_n(message.data() + at, n, p + 1);
    });
    if (!part) return part.error();
    parts.push_back(std::move(*part));
    at += n;
  } while (at < message.size());
  return parts;
}

Result<Bytes> seal_part(SessionCipher& cipher, ByteView plaintext) {
  if (plaintext.size() > kMaxPartPlaintext) return HandshakeError::of(HandshakeError::TooLarge);
  return encrypt_part(cipher.transport_.sending(), cipher.sent_, plaintext.size(),
                      [&](std::uint8_t* p) { std::copy(plaintext.begin(), plaintext.end(), p); });
}

Result<std::optional<Bytes>> open(SessionCipher& cipher, ByteView frame) {
  if (frame.size() < kNoiseTag || frame.size() > kNoiseMaxMessage) {
    return HandshakeError::protocol("a sealed message of an impossible size");
  }
  CipherState& in = cipher.transport_.receiving();
  if (!in.has_key()) return HandshakeError::encryption("no receiving key");
  // The frame is decrypted in place at the end of the reassembly buffer, then its flag byte is taken out.
  Bytes& buffer = cipher.buffer_;
  const std::size_t old = buffer.size();
  const std::size_t n = frame.size() - kNoiseTag;
  buffer.insert(buffer.end(), frame.begin(), frame.end());
  if (auto s = in.decrypt_into({}, ByteView(buffer.data() + old, frame.size()), buffer.data() + old); !s) {
    buffer.resize(old);
    return s.error();
  }
  if (++cipher.received_ % kRekeyInterval == 0) {
    if (auto s = in.rekey(); !s) {
      buffer.resize(old);
      return s.error();
    }
  }
  if (n == 0) {
    buffer.resize(old);
    return HandshakeError::protocol("an empty part");
  }
  const std::uint8_t flag = buffer[old];
  if (old + (n - 1) > kMaxSealedMessage) {
    Bytes().swap(buffer);
    return HandshakeError::of(HandshakeError::TooLarge);
  }
  if (flag > 1) {
    Bytes().swap(buffer);
    return HandshakeError::protocol("a part that says neither more nor last");
  }
  buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(old));  // the flag
  buffer.resize(old + n - 1);                                        // the tag
  if (flag == 1) return std::optional<Bytes>();
  Bytes message;
  message.swap(buffer);
  return std::optional<Bytes>(std::move(message));
}

}  // namespace handshake
