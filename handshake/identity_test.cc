#include "handshake/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "handshake/internal/crypto.h"
#include "base/kit/text.h"

namespace handshake {
namespace {

Seed seed_of(std::uint8_t fill) {
  Seed s{};
  s.fill(fill);
  return s;
}

Bytes hex(const char* text) {
  Bytes out;
  for (std::size_t i = 0; text[i] && text[i + 1]; i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

Bytes concat(std::string_view a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Identity, ConstantsHaveTheirFixedLengthsAndTheContextsDiffer) {
  EXPECT_EQ(kNoiseStaticLabel.size(), 25u);
  EXPECT_EQ(kNoiseKeyContext.size(), 22u);
  EXPECT_EQ(kRelayRegisterContext.size(), 22u);
  EXPECT_NE(kNoiseKeyContext, kRelayRegisterContext);
}

TEST(Identity, Rfc8032TestVectorGivesItsPublicKeyAndSignature) {
  // RFC 8032 section 7.1, TEST 1: the signature of the empty message.
  Seed seed{};
  Bytes s = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::copy(s.begin(), s.end(), seed.begin());
  Identity id = identity_from_seed(seed);
  EXPECT_EQ(Bytes(id.public_key().begin(), id.public_key().end()),
            hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  auto sig = internal::ed25519_sign(seed, {});
  EXPECT_EQ(Bytes(sig.begin(), sig.end()),
            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
                "d25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(internal::ed25519_verify(id.public_key(), {}, sig));
}

TEST(Identity, NoiseKeyIsSha256OfLabelAndSeedAndItsX25519Public) {
  Identity id = identity_from_seed(seed_of(0x42));
  Bytes input = concat(kNoiseStaticLabel, id.seed());
  ASSERT_EQ(input.size(), 57u);
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, input.data(), input.size());
  EXPECT_EQ(0, std::memcmp(digest, id.noise_private().data(), 32));  // stored unclamped
  std::uint8_t pub[32];
  ASSERT_EQ(0, crypto_scalarmult_curve25519_base(pub, id.noise_private().data()));
  EXPECT_EQ(0, std::memcmp(pub, id.noise_public().data(), 32));
}

TEST(Identity, TheSameSeedGivesTheSameIdentityAndAnotherSeedAnother) {
  Identity a = identity_from_seed(seed_of(1));
  Identity b = identity_from_seed(seed_of(1));
  Identity c = identity_from_seed(seed_of(2));
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.noise_public(), b.noise_public());
  EXPECT_NE(a.public_key(), c.public_key());
  EXPECT_NE(a.noise_public(), c.noise_public());
  EXPECT_EQ(sign_noise_key(a), sign_noise_key(b));  // deterministic
}

TEST(Identity, ANoiseKeySignatureVerifiesOnlyForItsKeyAndContext) {
  Identity id = identity_from_seed(seed_of(5));
  Identity other = identity_from_seed(seed_of(6));
  Signature sig = sign_noise_key(id);
  EXPECT_TRUE(verify_key_signature(id.public_key(), id.noise_public(), sig));
  EXPECT_FALSE(verify_key_signature(id.public_key(), other.noise_public(), sig));
  EXPECT_FALSE(verify_key_signature(other.public_key(), id.noise_public(), sig));
  // A signature over the bare key, without the context.
  auto bare = internal::ed25519_sign(id.seed(), id.noise_public());
  EXPECT_FALSE(verify_key_signature(id.public_key(), id.noise_public(), bare));
  // Wrong sizes.
  EXPECT_FALSE(verify_key_signature(ByteView(id.public_key()).first(31), id.noise_public(), sig));
  EXPECT_FALSE(verify_key_signature(id.public_key(), id.noise_public(), ByteView(sig).first(63)));
}

TEST(Identity, ARelaySignatureNeverServesAsAnIntroduction) {
  // The relay's nonce is chosen by the relay; let it be exactly the Noise key, so the two signed messages
  // differ only by their contexts.
  Identity id = identity_from_seed(seed_of(7));
  Signature relay = sign_relay_challenge(id, id.noise_public());
  EXPECT_FALSE(verify_key_signature(id.public_key(), id.noise_public(), relay));
  EXPECT_TRUE(internal::ed25519_verify(id.public_key(), concat(kRelayRegisterContext, id.noise_public()), relay));
}

// Strictness. OpenSSL 3.0's Ed25519 verification accepts the two small-order cases below (it checks S < L but
// not the order of A or R); that is why verification goes through libsodium.
TEST(Identity, VerificationIsStrict) {
  Identity id = identity_from_seed(seed_of(9));
  const Bytes message = concat(kNoiseKeyContext, id.noise_public());
  Signature good = sign_noise_key(id);

  // S + L: the same signature with a non-canonical S.
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  Signature s_plus_l = good;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned t = s_plus_l[32 + i] + L[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(t);
    carry = t >> 8;
  }

  // The neutral point as public key, R the neutral point and S = 0: S·B - k·A = R holds for every message.
  Key neutral{};
  neutral[0] = 1;
  Signature small_key{};
  small_key[0] = 1;

  // A real key with R the neutral point and S = k·a: the equation holds, but R has small order.
  std::uint8_t h[64];
  crypto_hash_sha512(h, id.seed().data(), 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::uint8_t wide[64] = {}, a[32], k[32], kwide[64];
  std::memcpy(wide, h, 32);
  crypto_core_ed25519_scalar_reduce(a, wide);
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, neutral.data(), 32);
  crypto_hash_sha512_update(&st, id.public_key().data(), 32);
  crypto_hash_sha512_update(&st, message.data(), message.size());
  crypto_hash_sha512_final(&st, kwide);
  crypto_core_ed25519_scalar_reduce(k, kwide);
  Signature small_r{};
  std::memcpy(small_r.data(), neutral.data(), 32);
  crypto_core_ed25519_scalar_mul(small_r.data() + 32, k, a);
  // The equation does hold: S·B equals k·A, so S·B - k·A is the neutral point, which is R.
  std::uint8_t sb[32], ka[32];
  ASSERT_EQ(0, crypto_scalarmult_ed25519_base_noclamp(sb, small_r.data() + 32));
  ASSERT_EQ(0, crypto_scalarmult_ed25519_noclamp(ka, k, id.public_key().data()));
  ASSERT_EQ(0, std::memcmp(sb, ka, 32));

  // A public key that is not a point of the curve (y = 2 has no x).
  Key off_curve{};
  off_curve[0] = 2;

  struct Case {
    const char* name;
    ByteView key;
    ByteView sig;
    bool valid;
  } cases[] = {
      {"the real signature", id.public_key(), good, true},
      {"S with L added", id.public_key(), s_plus_l, false},
      {"public key of small order", neutral, small_key, false},
      {"R of small order", id.public_key(), small_r, false},
      {"public key not on the curve", off_curve, good, false},
      {"a flipped bit of R", id.public_key(), [&] { static Signature s; s = good; s[3] ^= 1; return ByteView(s); }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_key_signature(c.key, id.noise_public(), c.sig), c.valid);
  }
}

TEST(Identity, RelayIdIsTheHashOfTheRawPublicKey) {
  Identity id = identity_from_seed(seed_of(4));
  std::string rid = relay_id(id);
  EXPECT_EQ(rid.size(), 43u);
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, id.public_key().data(), 32);
  EXPECT_EQ(rid, kit::base64url_encode(ByteView(digest, 32)));
  EXPECT_EQ(rid, relay_id(identity_from_seed(seed_of(4))));
}

TEST(Identity, NewSeedsAreFresh) {
  auto a = new_seed();
  auto b = new_seed();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace handshake
