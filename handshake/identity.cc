#include "handshake/identity.h"

#include <utility>

#include "handshake/random.h"
#include "base/kit/text.h"

namespace handshake {
namespace {

ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

Identity::Identity(Identity&& o) noexcept { *this = std::move(o); }

Identity& Identity::operator=(Identity&& o) noexcept {
  if (this != &o) {
    seed_ = o.seed_;
    public_key_ = o.public_key_;
    noise_private_ = o.noise_private_;
    noise_public_ = o.noise_public_;
    internal::wipe(o.seed_.data(), o.seed_.size());
    internal::wipe(o.noise_private_.data(), o.noise_private_.size());
  }
  return *this;
}

Identity::~Identity() {
  internal::wipe(seed_.data(), seed_.size());
  internal::wipe(noise_private_.data(), noise_private_.size());
}

Identity identity_from_seed(const Seed& seed) {
  Identity id;
  id.seed_ = seed;
  id.public_key_ = internal::ed25519_public(seed);
  id.noise_private_ = internal::sha256(text_bytes(kNoiseStaticLabel), seed);
  std::string why;
  if (!internal::x25519_public(id.noise_private_, id.noise_public_, why)) {
    internal::crypto_library_failed("the Noise static public key");
  }
  return id;
}

std::string relay_id(const Identity& identity) {
  return kit::base64url_encode(internal::sha256(identity.public_key()));
}

Result<Seed> new_seed() {
  Seed seed{};
  if (auto s = fill_random(seed); !s) {
    internal::wipe(seed.data(), seed.size());
    return s.error();
  }
  return seed;
}

Signature sign_noise_key(const Identity& identity) {
  return internal::ed25519_sign(identity.seed(), text_bytes(kNoiseKeyContext), identity.noise_public());
}

Signature sign_relay_challenge(const Identity& identity, ByteView nonce) {
  return internal::ed25519_sign(identity.seed(), text_bytes(kRelayRegisterContext), nonce);
}

bool verify_key_signature(ByteView public_key, ByteView signed_key, ByteView signature) {
  Bytes message(kNoiseKeyContext.begin(), kNoiseKeyContext.end());
  message.insert(message.end(), signed_key.begin(), signed_key.end());
  return internal::ed25519_verify(public_key, message, signature);
}

}  // namespace handshake
