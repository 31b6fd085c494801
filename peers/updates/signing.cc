#include "peers/updates/signing.h"

#include <sodium.h>

#include <cstdio>

#include "base/kit/text.h"

namespace update_standin {
namespace {

std::string bytes_of(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string id_text(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<std::size_t>(i)];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

KeyPair make_key_pair() {
  if (sodium_init() < 0) std::abort();
  KeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  randombytes_buf(keys.id.data(), keys.id.size());
  return keys;
}

std::string public_key_file(const KeyPair& keys) {
  std::string line = "Ed" + bytes_of(keys.id.data(), 8) + bytes_of(keys.public_key.data(), 32);
  return "untrusted comment: minisign public key " + id_text(keys.id) + "\n" + kit::base64_encode(line) + "\n";
}

std::string public_key_config(const KeyPair& keys) { return kit::base64_encode(public_key_file(keys)); }

std::string sign(const KeyPair& keys, std::string_view message, bool prehashed, std::string_view trusted_comment) {
  unsigned char signature[crypto_sign_BYTES];
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, keys.secret_key.data());
  } else {
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         keys.secret_key.data());
  }
  std::string line = std::string(prehashed ? "ED" : "Ed") + bytes_of(keys.id.data(), 8) +
                     bytes_of(signature, sizeof signature);
  std::string global_message = bytes_of(signature, sizeof signature) + std::string(trusted_comment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), keys.secret_key.data());
  return "untrusted comment: signature from the stand-in update server\n" + kit::base64_encode(line) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + kit::base64_encode(bytes_of(global, sizeof global)) +
         "\n";
}

std::string release_comment(std::string_view version) {
  return "qel-orvane release version:" + std::string(version);
}

std::string sign_release(const KeyPair& keys, std::string_view package, std::string_view version, bool prehashed) {
  return sign(keys, package, prehashed, release_comment(version));
}

}  // namespace update_standin
