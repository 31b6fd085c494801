#include "handshake/internal/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace handshake::internal {
namespace {

const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) crypto_library_failed(name);
  return md;  // kept for the life of the process
}

const EVP_MD* blake2s_md() {
  static const EVP_MD* md = fetch_md("BLAKE2S-256");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch_md("SHA2-256");
  return md;
}

const EVP_CIPHER* chachapoly() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr) crypto_library_failed("ChaCha20-Poly1305");
    return cipher;
  }();
  return c;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Bytes32 digest(const EVP_MD* md, ByteView a, ByteView b, ByteView c = {}) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes32 out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), c.data(), c.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    crypto_library_failed("a digest");
  }
  return out;
}

void noise_nonce(std::uint64_t n, std::uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

std::string openssl_error(const char* what) {
  std::string text = what;
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

void crypto_library_failed(const char* what) {
  std::string text = "handshake: the crypto library failed at " + openssl_error(what) + "\n";
  std::fputs(text.c_str(), stderr);
  std::abort();
}

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

Bytes32 blake2s(ByteView a, ByteView b) { return digest(blake2s_md(), a, b); }

Bytes32 sha256(ByteView a, ByteView b) { return digest(sha256_md(), a, b); }

Bytes32 hmac_blake2s(ByteView key, ByteView a, ByteView b) {
  constexpr std::size_t kBlock = 64;
  if (key.size() > kBlock) crypto_library_failed("an HMAC key longer than a block");
  std::uint8_t pad[kBlock] = {};
  std::memcpy(pad, key.data(), key.size());
  for (auto& x : pad) x ^= 0x36;
  Bytes32 inner = digest(blake2s_md(), pad, a, b);
  for (auto& x : pad) x ^= 0x36 ^ 0x5c;
  Bytes32 out = digest(blake2s_md(), pad, inner);
  wipe(pad, sizeof pad);
  wipe(inner.data(), inner.size());
  return out;
}

bool x25519_public(const Bytes32& priv, Bytes32& pub, std::string& why) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    why = openssl_error("an X25519 public key");
    return false;
  }
  return true;
}

struct X25519Key::Pkey {
  EVP_PKEY* k = nullptr;
  ~Pkey() { EVP_PKEY_free(k); }
};

X25519Key::X25519Key() = default;
X25519Key::~X25519Key() = default;
X25519Key::X25519Key(X25519Key&&) noexcept = default;
X25519Key& X25519Key::operator=(X25519Key&&) noexcept = default;

bool X25519Key::set(const Bytes32& priv, std::string& why) {
  auto key = std::make_unique<Pkey>();
  key->k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  std::size_t len = pub_.size();
  if (key->k == nullptr || EVP_PKEY_get_raw_public_key(key->k, pub_.data(), &len) != 1 || len != pub_.size()) {
    why = openssl_error("an X25519 key");
    return false;
  }
  key_ = std::move(key);
  return true;
}

bool X25519Key::agree(const Bytes32& peer, Bytes32& out, std::string& why) const {
  if (!key_) {
    why = "no X25519 key";
    return false;
  }
  Pkey theirs;
  theirs.k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  if (theirs.k == nullptr) {
    why = openssl_error("an X25519 public key");
    return false;
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->k, nullptr));
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.k, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    why = openssl_error("an X25519 agreement");
    return false;
  }
  return true;
}

Bytes32 ed25519_public(const Bytes32& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  Bytes32 pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    crypto_library_failed("an Ed25519 public key");
  }
  return pub;
}

Bytes64 ed25519_sign(const Bytes32& seed, ByteView a, ByteView b) {
  // Ed25519 signs the whole message in one pass, so the two pieces are joined first.
  std::string message(reinterpret_cast<const char*>(a.data()), a.size());
  message.append(reinterpret_cast<const char*>(b.data()), b.size());
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes64 sig{};
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size()) {
    crypto_library_failed("an Ed25519 signature");
  }
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // OpenSSL 3.0 accepts public keys and R values of small order; libsodium's verifier refuses them, refuses
  // S >= L and non-canonical public keys, and compares the recomputed R byte for byte.
  static const bool ready = sodium_init() >= 0;
  if (!ready || public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

struct Aead::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

Aead::Aead() : ctx_(std::make_unique<Ctx>()) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

bool Aead::seal(const Bytes32& key, std::uint64_t nonce, ByteView ad, ByteView plain, std::uint8_t* out,
                std::string& why) {
  std::uint8_t iv[12];
  noise_nonce(nonce, iv);
  EVP_CIPHER_CTX* c = ctx_ ? ctx_->c : nullptr;
  int ad_len = 0, len = 0;
  if (c == nullptr || EVP_CipherInit_ex2(c, chachapoly(), key.data(), iv, 1, nullptr) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &ad_len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plain.empty() && EVP_CipherUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_CipherFinal_ex(c, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) != 1) {
    why = openssl_error("ChaCha20-Poly1305 encryption");
    return false;
  }
  return true;
}

bool Aead::open(const Bytes32& key, std::uint64_t nonce, ByteView ad, ByteView sealed, std::uint8_t* out,
                std::string& why) {
  if (sealed.size() < kTagSize) {
    why = "a ciphertext shorter than its tag";
    return false;
  }
  std::uint8_t iv[12];
  noise_nonce(nonce, iv);
  std::size_t n = sealed.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);  // `out` may overwrite `sealed`
  EVP_CIPHER_CTX* c = ctx_ ? ctx_->c : nullptr;
  int ad_len = 0, len = 0;
  if (c == nullptr || EVP_CipherInit_ex2(c, chachapoly(), key.data(), iv, 0, nullptr) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &ad_len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (n > 0 && EVP_CipherUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) {
    why = openssl_error("ChaCha20-Poly1305 decryption");
    return false;
  }
  if (EVP_CipherFinal_ex(c, out + len, &len) != 1) {
    ERR_clear_error();
    wipe(out, n);
    why = "the message did not authenticate";
    return false;
  }
  return true;
}

}  // namespace handshake::internal
