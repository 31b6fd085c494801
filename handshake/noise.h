// The Noise protocol "Noise_XX_25519_ChaChaPoly_BLAKE2s", both roles: the handshake state that reads and writes
// the three XX messages with their payloads, and the transport state that follows it (separate sending and
// receiving cipher states with encrypt, decrypt and Rekey). Phone sessions run it as the responder; test peers
// and the benchmark also run the initiator. Thread safety: objects belong to one thread at a time.
//
//   auto hs = NoiseHandshake::start({NoiseRole::Responder, prologue, identity.noise_private()});
//   auto payload1 = hs->read_message(frame1);       // -> e
//   auto frame2 = hs->write_message(introduction);  // <- e, ee, s, es
//   auto payload3 = hs->read_message(frame3);       // -> s, se
//   auto transport = std::move(*hs).into_transport();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "handshake/error.h"
#include "handshake/internal/crypto.h"

namespace handshake {

inline constexpr std::string_view kNoiseProtocol = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
// The largest Noise message, handshake or transport, in bytes.
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTag = 16;

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One direction's key and 64-bit nonce counter. Every failure is HandshakeError::Encryption with the reason.
class CipherState {
 public:
  CipherState() = default;  // no key: encryption passes text through, as the handshake's first steps need
  explicit CipherState(const Key& key) : key_(key), has_key_(true) {}
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t n) { nonce_ = n; }

  // ENCRYPT with the current nonce, which then goes up by one. `out` holds plain.size() + 16 bytes (with a key)
  // and may be the memory of `plain`. Fails without a key change when the nonce has reached 2^64 - 1.
  Status encrypt_into(ByteView ad, ByteView plain, std::uint8_t* out);
  // DECRYPT likewise; `out` holds sealed.size() - 16 bytes. A failure leaves the nonce where it was.
  Status decrypt_into(ByteView ad, ByteView sealed, std::uint8_t* out);
  Result<Bytes> encrypt(ByteView ad, ByteView plain);
  Result<Bytes> decrypt(ByteView ad, ByteView sealed);
  // Rekey(): the key becomes the first 32 bytes of ENCRYPT(key, 2^64 - 1, empty, 32 zero bytes).
  Status rekey();

 private:
  Key key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  internal::Aead aead_;
};

// The state after a finished handshake. Transport messages are at most 65,535 bytes, ciphertext included.
class NoiseTransport {
 public:
  NoiseTransport(CipherState sending, CipherState receiving, const Key& handshake_hash)
      : send_(std::move(sending)), recv_(std::move(receiving)), hash_(handshake_hash) {}

  Result<Bytes> encrypt(ByteView payload);
  Result<Bytes> decrypt(ByteView message);
  CipherState& sending() { return send_; }
  CipherState& receiving() { return recv_; }
  const Key& handshake_hash() const { return hash_; }

 private:
  CipherState send_;
  CipherState recv_;
  Key hash_;
};

enum class NoiseRole { Initiator, Responder };

class NoiseHandshake {
 public:
  struct Options {
    NoiseRole role = NoiseRole::Responder;
    ByteView prologue;
    Key static_private{};  // stored as given; X25519 clamps it on use
    // A fixed ephemeral private key, for published test vectors only; otherwise one is drawn from the system
    // random generator when the first message of this side is written.
    std::optional<Key> fixed_ephemeral;
  };

  // A handshake at its first message. Fails only when the static public key cannot be computed.
  static Result<NoiseHandshake> start(const Options& options);

  ~NoiseHandshake();
  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;

  // Writes this side's next message with `payload`: the bytes to send, at most 65,535. Not this side's turn,
  // a message too large or a failing primitive give HandshakeError::Encryption; a failing random source
  // HandshakeError::Randomness. After any failure the handshake cannot go on.
  Result<Bytes> write_message(ByteView payload);
  // Reads the other side's next message: its payload. Failures as for write_message.
  Result<Bytes> read_message(ByteView message);

  bool is_finished() const { return step_ == 3 && !failed_; }
  NoiseRole role() const { return role_; }
  const Key& local_static_public() const { return s_pub_; }
  // The other side's static key, once its message carrying it has been read.
  const std::optional<Key>& remote_static() const { return rs_; }
  const Key& handshake_hash() const { return h_; }
  // Split() after the third message: the transport state of this side. Fails before the handshake finished.
  Result<NoiseTransport> into_transport() &&;

 private:
  NoiseHandshake() = default;
  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  Status encrypt_and_hash(ByteView plain, Bytes& out);
  Result<Bytes> decrypt_and_hash(ByteView sealed);
  Status dh_into_key(const internal::X25519Key& mine, const Key& theirs);
  HandshakeError fail(HandshakeError e);

  NoiseRole role_ = NoiseRole::Responder;
  int step_ = 0;  // index of the next message, 0 to 3
  bool failed_ = false;
  Key ck_{};
  Key h_{};
  CipherState cipher_;
  internal::X25519Key s_;
  Key s_pub_{};
  internal::X25519Key e_;
  std::optional<Key> fixed_e_;
  std::optional<Key> re_;
  std::optional<Key> rs_;
};

}  // namespace handshake
