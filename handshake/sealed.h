// Sealed messages: how every message of a phone session, after the handshake, travels in both directions.
// A message (0 to 32 MiB) is cut into parts of at most 65,518 data bytes behind a flag byte (1 more, 0 last);
// each part is one Noise transport message, sent as one Binary websocket frame. Each direction is rekeyed after
// every 10,000 parts. Thread safety: a SessionCipher belongs to one thread at a time (the session puts it
// behind a lock that its reader and its writer share).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "handshake/error.h"
#include "handshake/noise.h"

namespace handshake {

inline constexpr std::size_t kMaxSealedMessage = 33554432;  // 32 MiB
inline constexpr std::size_t kMaxPartData = 65518;          // 65,535 less the tag and the flag byte
inline constexpr std::size_t kMaxPartPlaintext = kMaxPartData + 1;
inline constexpr std::uint64_t kRekeyInterval = 10000;

class SessionCipher {
 public:
  explicit SessionCipher(NoiseTransport transport) : transport_(std::move(transport)) {}

  std::uint64_t sent_count() const { return sent_; }
  std::uint64_t received_count() const { return received_; }
  std::uint64_t rekey_interval() const { return kRekeyInterval; }
  NoiseTransport& transport() { return transport_; }

 private:
  friend Result<std::vector<Bytes>> seal(SessionCipher&, ByteView);
  friend Result<Bytes> seal_part(SessionCipher&, ByteView);
  friend Result<std::optional<Bytes>> open(SessionCipher&, ByteView);
  Bytes buffer_;  // the data of the message whose parts are still arriving
  NoiseTransport transport_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

// The encrypted parts of `message`, in order, each one Binary frame; all are encrypted before any is given.
// Over 33,554,432 bytes gives HandshakeError::TooLarge and uses no nonce.
Result<std::vector<Bytes>> seal(SessionCipher& cipher, ByteView message);

// One part's plaintext (flag and data, at most 65,519 bytes) encrypted with the sending state, which is rekeyed
// after every 10,000th part. Used by seal.
Result<Bytes> seal_part(SessionCipher& cipher, ByteView plaintext);

// Opens one frame from the other side: the complete message when it was a last part, nothing when it was a more
// part, or an error (after which the session ends):
//   frame under 16 or over 65,535 bytes  Protocol "a sealed message of an impossible size"
//   authentication fails                 Encryption
//   plaintext of no bytes                Protocol "an empty part"
//   message over 33,554,432 bytes        TooLarge (the buffer is emptied)
//   flag neither 0 nor 1                 Protocol "a part that says neither more nor last" (buffer emptied)
Result<std::optional<Bytes>> open(SessionCipher& cipher, ByteView frame);

}  // namespace handshake
