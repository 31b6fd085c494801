#include "handshake/sealed.h"

#include <algorithm>

namespace handshake {

namespace {

// Makes `part` `plain` plaintext bytes followed by room for the tag, fills them with `fill` and encrypts them in
// place. A buffer with room enough is reused as it is; only a new or grown one is set to zeros first.
template <class Fill>
Status encrypt_part_into(CipherState& out, std::uint64_t& sent, std::size_t plain, Bytes& part, Fill fill) {
  if (!out.has_key()) return HandshakeError::encryption("no sending key");
  part.resize(plain + kNoiseTag);
  fill(part.data());
  if (auto s = out.encrypt_into({}, ByteView(part.data(), plain), part.data()); !s) return s.error();
  if (++sent % kRekeyInterval == 0) {
    if (auto s = out.rekey(); !s) return s.error();
  }
  return {};
}

}  // namespace

Result<std::vector<Bytes>> seal(SessionCipher& cipher, ByteView message) {
  std::vector<Bytes> parts;
  auto count = seal_into(cipher, message, parts);
  if (!count) return count.error();
  return parts;
}

Result<std::size_t> seal_into(SessionCipher& cipher, ByteView message, std::vector<Bytes>& parts) {
  if (message.size() > kMaxSealedMessage) return HandshakeError::of(HandshakeError::TooLarge);
  const std::size_t count = message.empty() ? 1 : (message.size() + kMaxPartData - 1) / kMaxPartData;
  if (parts.size() < count) parts.resize(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(kMaxPartData, message.size() - at);
    const bool last = at + n == message.size();
    auto s = encrypt_part_into(cipher.transport_.sending(), cipher.sent_, 1 + n, parts[i], [&](std::uint8_t* p) {
      p[0] = last ? 0 : 1;
      std::copy_n(message.data() + at, n, p + 1);
    });
    if (!s) return s.error();
    at += n;
  }
  return count;
}

Result<Bytes> seal_part(SessionCipher& cipher, ByteView plaintext) {
  if (plaintext.size() > kMaxPartPlaintext) return HandshakeError::of(HandshakeError::TooLarge);
  Bytes part;
  auto s = encrypt_part_into(cipher.transport_.sending(), cipher.sent_, plaintext.size(), part,
                             [&](std::uint8_t* p) { std::copy(plaintext.begin(), plaintext.end(), p); });
  if (!s) return s.error();
  return part;
}

Bytes& SessionCipher::free_part(std::size_t n) {
  if (used_ == parts_.size()) parts_.emplace_back();
  Bytes& part = parts_[used_];
  if (part.capacity() < n) {
    Bytes exact;
    exact.reserve(n);
    part = std::move(exact);
  }
  part.resize(n);
  return part;
}

void SessionCipher::reset_parts() {
  used_ = 0;
  pending_ = 0;
  held_ = 0;
  if (parts_.size() > kKeptParts) parts_.resize(kKeptParts);
}

void SessionCipher::discard_parts() {
  std::vector<Bytes>().swap(parts_);
  used_ = 0;
  pending_ = 0;
  held_ = 0;
}

Result<std::optional<Bytes>> open(SessionCipher& cipher, ByteView frame) {
  if (frame.size() < kNoiseTag || frame.size() > kNoiseMaxMessage) {
    return HandshakeError::protocol("a sealed message of an impossible size");
  }
  CipherState& in = cipher.transport_.receiving();
  if (!in.has_key()) return HandshakeError::encryption("no receiving key");
  // The part is decrypted into a buffer past the message's parts so far, which it joins only when it is a more
  // part: a failure below leaves the parts as they were.
  const std::size_t n = frame.size() - kNoiseTag;
  Bytes& part = cipher.free_part(n);
  if (auto s = in.decrypt_into({}, frame, part.data()); !s) return s.error();
  if (++cipher.received_ % kRekeyInterval == 0) {
    if (auto s = in.rekey(); !s) return s.error();
  }
  if (n == 0) return HandshakeError::protocol("an empty part");
  const std::uint8_t flag = part[0];
  if (cipher.pending_ + (n - 1) > kMaxSealedMessage) {
    cipher.discard_parts();
    return HandshakeError::of(HandshakeError::TooLarge);
  }
  if (flag > 1) {
    cipher.discard_parts();
    return HandshakeError::protocol("a part that says neither more nor last");
  }
  if (flag == 1) {
    // Kept until the message is complete: a message whose more parts would hold more than the largest message
    // cut into full parts is refused, whatever data they carry.
    if (cipher.held_ + n + kSealedPartCost > kMaxSealedHeld) {
      cipher.discard_parts();
      return HandshakeError::of(HandshakeError::TooLarge);
    }
    ++cipher.used_;
    cipher.pending_ += n - 1;
    cipher.held_ += n + kSealedPartCost;
    return std::optional<Bytes>();
  }
  Bytes message;
  message.reserve(cipher.pending_ + (n - 1));
  for (std::size_t i = 0; i <= cipher.used_; ++i) {
    const Bytes& p = cipher.parts_[i];
    message.insert(message.end(), p.begin() + 1, p.end());
  }
  cipher.reset_parts();
  return std::optional<Bytes>(std::move(message));
}

}  // namespace handshake
