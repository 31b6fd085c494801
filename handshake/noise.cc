#include "handshake/noise.h"

#include <cstring>
#include <limits>
#include <string>

#include "handshake/random.h"

namespace handshake {
namespace {

constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

// The Noise protocol framework's HKDF with HMAC-BLAKE2s: two or three 32-byte outputs.
void hkdf(const Key& ck, ByteView ikm, Key& out1, Key& out2, Key* out3 = nullptr) {
  Key temp = internal::hmac_blake2s(ck, ikm);
  const std::uint8_t one = 1, two = 2, three = 3;
  out1 = internal::hmac_blake2s(temp, ByteView(&one, 1));
  out2 = internal::hmac_blake2s(temp, out1, ByteView(&two, 1));
  if (out3 != nullptr) *out3 = internal::hmac_blake2s(temp, out2, ByteView(&three, 1));
  internal::wipe(temp.data(), temp.size());
}

}  // namespace

// ---- CipherState

CipherState::~CipherState() { internal::wipe(key_.data(), key_.size()); }

CipherState::CipherState(CipherState&& o) noexcept
    : key_(o.key_), has_key_(o.has_key_), nonce_(o.nonce_), aead_(std::move(o.aead_)) {
  internal::wipe(o.key_.data(), o.key_.size());
  o.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    key_ = o.key_;
    has_key_ = o.has_key_;
    nonce_ = o.nonce_;
    aead_ = std::move(o.aead_);
    internal::wipe(o.key_.data(), o.key_.size());
    o.has_key_ = false;
  }
  return *this;
}

Status CipherState::encrypt_into(ByteView ad, ByteView plain, std::uint8_t* out) {
  if (!has_key_) {
    if (out != plain.data() && !plain.empty()) std::memmove(out, plain.data(), plain.size());
    return {};
  }
  if (nonce_ == kMaxNonce) return HandshakeError::encryption("the nonce is used up");
  std::string why;
  if (!aead_.seal(key_, nonce_, ad, plain, out, why)) return HandshakeError::encryption(why);
  ++nonce_;
  return {};
}

Status CipherState::decrypt_into(ByteView ad, ByteView sealed, std::uint8_t* out) {
  if (!has_key_) {
    if (out != sealed.data() && !sealed.empty()) std::memmove(out, sealed.data(), sealed.size());
    return {};
  }
  if (nonce_ == kMaxNonce) return HandshakeError::encryption("the nonce is used up");
  std::string why;
  if (!aead_.open(key_, nonce_, ad, sealed, out, why)) return HandshakeError::encryption(why);
  ++nonce_;
  return {};
}

Result<Bytes> CipherState::encrypt(ByteView ad, ByteView plain) {
  Bytes out(plain.size() + (has_key_ ? kNoiseTag : 0));
  if (auto s = encrypt_into(ad, plain, out.data()); !s) return s.error();
  return out;
}

Result<Bytes> CipherState::decrypt(ByteView ad, ByteView sealed) {
  if (has_key_ && sealed.size() < kNoiseTag) return HandshakeError::encryption("a message shorter than its tag");
  Bytes out(sealed.size() - (has_key_ ? kNoiseTag : 0));
  if (auto s = decrypt_into(ad, sealed, out.data()); !s) return s.error();
  return out;
}

Status CipherState::rekey() {
  if (!has_key_) return HandshakeError::encryption("no key to rekey");
  std::uint8_t block[32 + kNoiseTag] = {};
  std::string why;
  if (!aead_.seal(key_, kMaxNonce, {}, ByteView(block, 32), block, why)) return HandshakeError::encryption(why);
  std::memcpy(key_.data(), block, 32);
  internal::wipe(block, sizeof block);
  return {};
}

// ---- NoiseTransport

Result<Bytes> NoiseTransport::encrypt(ByteView payload) {
  if (payload.size() + kNoiseTag > kNoiseMaxMessage) return HandshakeError::encryption("a message too large");
  return send_.encrypt({}, payload);
}

Result<Bytes> NoiseTransport::decrypt(ByteView message) {
  if (message.size() > kNoiseMaxMessage) return HandshakeError::encryption("a message too large");
  return recv_.decrypt({}, message);
}

// ---- NoiseHandshake

Result<NoiseHandshake> NoiseHandshake::start(const Options& options) {
  NoiseHandshake hs;
  hs.role_ = options.role;
  hs.fixed_e_ = options.fixed_ephemeral;
  std::string why;
  if (!hs.s_.set(options.static_private, why)) return HandshakeError::encryption(why);
  hs.s_pub_ = hs.s_.public_key();
  // The protocol name is longer than the hash, so h starts as its hash.
  hs.h_ = internal::blake2s(ByteView(reinterpret_cast<const std::uint8_t*>(kNoiseProtocol.data()),
                                     kNoiseProtocol.size()));
  hs.ck_ = hs.h_;
  hs.mix_hash(options.prologue);
  return hs;
}

NoiseHandshake::~NoiseHandshake() {
  internal::wipe(ck_.data(), ck_.size());
  if (fixed_e_) internal::wipe(fixed_e_->data(), fixed_e_->size());
}

NoiseHandshake::NoiseHandshake(NoiseHandshake&& o) noexcept { *this = std::move(o); }

NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&& o) noexcept {
  if (this != &o) {
    role_ = o.role_;
    step_ = o.step_;
    failed_ = o.failed_;
    ck_ = o.ck_;
    h_ = o.h_;
    cipher_ = std::move(o.cipher_);
    s_ = std::move(o.s_);
    s_pub_ = o.s_pub_;
    e_ = std::move(o.e_);
    fixed_e_ = o.fixed_e_;
    re_ = o.re_;
    rs_ = o.rs_;
    internal::wipe(o.ck_.data(), o.ck_.size());
    o.failed_ = true;
  }
  return *this;
}

void NoiseHandshake::mix_hash(ByteView data) { h_ = internal::blake2s(h_, data); }

void NoiseHandshake::mix_key(ByteView ikm) {
  Key k;
  hkdf(ck_, ikm, ck_, k);
  cipher_ = CipherState(k);
  internal::wipe(k.data(), k.size());
}

Status NoiseHandshake::encrypt_and_hash(ByteView plain, Bytes& out) {
  std::size_t at = out.size();
  out.resize(at + plain.size() + (cipher_.has_key() ? kNoiseTag : 0));
  if (auto s = cipher_.encrypt_into(h_, plain, out.data() + at); !s) return s;
  mix_hash(ByteView(out.data() + at, out.size() - at));
  return {};
}

Result<Bytes> NoiseHandshake::decrypt_and_hash(ByteView sealed) {
  auto plain = cipher_.decrypt(h_, sealed);
  if (!plain) return plain.error();
  mix_hash(sealed);
  return plain;
}

Status NoiseHandshake::dh_into_key(const internal::X25519Key& mine, const Key& theirs) {
  Key shared;
  std::string why;
  if (!mine.agree(theirs, shared, why)) return HandshakeError::encryption(why);
  mix_key(shared);
  internal::wipe(shared.data(), shared.size());
  return {};
}

HandshakeError NoiseHandshake::fail(HandshakeError e) {
  failed_ = true;
  return e;
}

// The XX pattern: message 0 (initiator) e; message 1 (responder) e, ee, s, es; message 2 (initiator) s, se.
// For es the initiator uses (e, rs) and the responder (s, re); for se the initiator (s, re), the responder (e, rs).

Result<Bytes> NoiseHandshake::write_message(ByteView payload) {
  const bool initiator = role_ == NoiseRole::Initiator;
  if (failed_ || step_ >= 3 || (step_ % 2 == 0) != initiator) {
    return fail(HandshakeError::encryption("not this side's turn to write"));
  }
  Bytes out;
  out.reserve(96 + payload.size() + kNoiseTag);
  auto write_e = [&]() -> Status {
    Key e_priv{};
    if (fixed_e_) {
      e_priv = *fixed_e_;
    } else if (auto s = fill_random(e_priv); !s) {
      return s;
    }
    std::string why;
    const bool made = e_.set(e_priv, why);
    internal::wipe(e_priv.data(), e_priv.size());
    if (!made) return HandshakeError::encryption(why);
    out.insert(out.end(), e_.public_key().begin(), e_.public_key().end());
    mix_hash(e_.public_key());
    return {};
  };
  Status s;
  if (step_ == 0) {
    s = write_e();
  } else if (step_ == 1) {
    s = write_e();
    if (s) s = dh_into_key(e_, *re_);        // ee
    if (s) s = encrypt_and_hash(s_pub_, out);     // s
    if (s) s = dh_into_key(s_, *re_);        // es (responder)
  } else {
    s = encrypt_and_hash(s_pub_, out);            // s
    if (s) s = dh_into_key(s_, *re_);        // se (initiator)
  }
  if (s) s = encrypt_and_hash(payload, out);
  if (!s) return fail(s.error());
  if (out.size() > kNoiseMaxMessage) return fail(HandshakeError::encryption("a message too large"));
  ++step_;
  return out;
}

Result<Bytes> NoiseHandshake::read_message(ByteView message) {
  const bool initiator = role_ == NoiseRole::Initiator;
  if (failed_ || step_ >= 3 || (step_ % 2 == 1) != initiator) {
    return fail(HandshakeError::encryption("not this side's turn to read"));
  }
  if (message.size() > kNoiseMaxMessage) return fail(HandshakeError::encryption("a message too large"));
  ByteView rest = message;
  auto read_key = [&](std::optional<Key>& into, bool encrypted) -> Status {
    std::size_t len = 32 + (encrypted && cipher_.has_key() ? kNoiseTag : 0);
    if (rest.size() < len) return HandshakeError::encryption("a message too short");
    Key k;
    if (encrypted) {
      auto plain = decrypt_and_hash(rest.first(len));
      if (!plain) return plain.error();
      std::memcpy(k.data(), plain->data(), 32);
    } else {
      std::memcpy(k.data(), rest.data(), 32);
      mix_hash(k);
    }
    into = k;
    rest = rest.subspan(len);
    return {};
  };
  Status s;
  if (step_ == 0) {
    s = read_key(re_, false);                     // e
  } else if (step_ == 1) {
    s = read_key(re_, false);                     // e
    if (s) s = dh_into_key(e_, *re_);        // ee
    if (s) s = read_key(rs_, true);               // s
    if (s) s = dh_into_key(e_, *rs_);        // es (initiator)
  } else {
    s = read_key(rs_, true);                      // s
    if (s) s = dh_into_key(e_, *rs_);        // se (responder)
  }
  if (!s) return fail(s.error());
  auto payload = decrypt_and_hash(rest);
  if (!payload) return fail(payload.error());
  ++step_;
  return payload;
}

Result<NoiseTransport> NoiseHandshake::into_transport() && {
  if (!is_finished()) return HandshakeError::encryption("the handshake has not finished");
  Key k1, k2;
  hkdf(ck_, {}, k1, k2);
  CipherState c1(k1), c2(k2);
  internal::wipe(k1.data(), k1.size());
  internal::wipe(k2.data(), k2.size());
  failed_ = true;  // spent
  if (role_ == NoiseRole::Initiator) return NoiseTransport(std::move(c1), std::move(c2), h_);
  return NoiseTransport(std::move(c2), std::move(c1), h_);
}

}  // namespace handshake
