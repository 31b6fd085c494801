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
// What holding one more part of a message costs beyond its plaintext, in bytes: its place in the list of parts
// (counted twice, as the list may have grown to twice its use) and the allocator's record of its buffer.
inline constexpr std::size_t kSealedPartCost = 2 * sizeof(Bytes) + 32;
// The most that the more parts of one message may hold, buffers and bookkeeping included, while it arrives:
// exactly what the largest message takes when it comes in parts of the largest size. A message cut finer is
// refused before its data reaches the message limit; one of empty parts is refused long before.
inline constexpr std::size_t kMaxSealedParts = (kMaxSealedMessage + kMaxPartData - 1) / kMaxPartData;  // 513
inline constexpr std::size_t kMaxSealedHeld = kMaxSealedMessage + kMaxSealedParts * (1 + kSealedPartCost);

class SessionCipher {
 public:
  explicit SessionCipher(NoiseTransport transport) : transport_(std::move(transport)) {}

  std::uint64_t sent_count() const { return sent_; }
  std::uint64_t received_count() const { return received_; }
  std::uint64_t rekey_interval() const { return kRekeyInterval; }
  NoiseTransport& transport() { return transport_; }

 private:
  friend Result<std::size_t> seal_into(SessionCipher&, ByteView, std::vector<Bytes>&);
  friend Result<Bytes> seal_part(SessionCipher&, ByteView);
  friend Result<std::optional<Bytes>> open(SessionCipher&, ByteView);
  // The buffer the next part is decrypted into, sized `n`: one kept from earlier messages when there is one,
  // else a new one of exactly `n` bytes.
  Bytes& free_part(std::size_t n);
  // Forgets the message's parts and keeps at most kKeptParts buffers for the next messages.
  void reset_parts();
  // Forgets the message's parts and lets every buffer go.
  void discard_parts();

  // The message whose parts are still arriving: the plaintexts (flag byte first) of its more parts, as they were
  // decrypted, in parts_[0, used_), holding pending_ data bytes in all and costing held_ bytes (their plaintexts
  // and kSealedPartCost each), which stays within kMaxSealedHeld; a buffer kept from an earlier message may be
  // larger than the part it now holds, by at most kKeptParts buffers of the largest part size in all. The message is joined once, at its final
  // size, when its last part comes: a buffer grown part by part would copy the data again at every growth. The
  // part buffers (and up to kKeptParts of them between messages) are kept, so that the memory they take is
  // already the process's own; fresh memory costs a page fault for every page at its first touch.
  static constexpr std::size_t kKeptParts = 32;  // about 2 MiB
  std::vector<Bytes> parts_;
  std::size_t used_ = 0;
  std::size_t pending_ = 0;
  std::size_t held_ = 0;
  NoiseTransport transport_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

// The encrypted parts of `message`, in order, each one Binary frame; all are encrypted before any is given.
// Over 33,554,432 bytes gives HandshakeError::TooLarge and uses no nonce.
Result<std::vector<Bytes>> seal(SessionCipher& cipher, ByteView message);

// As seal, into the first parts of `parts` (grown when it holds fewer); gives how many. The buffers it already
// holds are reused and the ones after the message's parts are left as they are, so a sender that keeps them
// between messages takes no fresh memory for each part (a fresh buffer costs a page fault for every page at its
// first touch). After an error the buffers' content is unspecified.
Result<std::size_t> seal_into(SessionCipher& cipher, ByteView message, std::vector<Bytes>& parts);

// One part's plaintext (flag and data, at most 65,519 bytes) encrypted with the sending state, which is rekeyed
// after every 10,000th part. Used by seal.
Result<Bytes> seal_part(SessionCipher& cipher, ByteView plaintext);

// Opens one frame from the other side: the complete message when it was a last part, nothing when it was a more
// part, or an error (after which the session ends):
//   frame under 16 or over 65,535 bytes  Protocol "a sealed message of an impossible size"
//   authentication fails                 Encryption
//   plaintext of no bytes                Protocol "an empty part"
//   message over 33,554,432 bytes        TooLarge (the buffer is emptied)
//   more parts holding over kMaxSealedHeld  TooLarge (the buffer is emptied)
//   flag neither 0 nor 1                 Protocol "a part that says neither more nor last" (buffer emptied)
Result<std::optional<Bytes>> open(SessionCipher& cipher, ByteView frame);

}  // namespace handshake
