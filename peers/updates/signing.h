// Signing for the stand-in update server and the tests: fresh minisign key pairs (Ed25519, made with
// libsodium, never stored), the public key in the forms the program's configuration carries, and minisign
// signature files for packages. Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace update_standin {

struct KeyPair {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// A new key pair with a random key id.
KeyPair make_key_pair();

// The two-line public-key file ("untrusted comment: minisign public key {ID}", the key line).
std::string public_key_file(const KeyPair& keys);
// Its base64 text: the configuration's `public_key` (152 characters).
std::string public_key_config(const KeyPair& keys);

// The minisign signature file of `message`: prehashed (BLAKE2b-512, minisign's default) or legacy, with
// `trusted_comment` and its global signature.
std::string sign(const KeyPair& keys, std::string_view message, bool prehashed = true,
                 std::string_view trusted_comment = "timestamp:0\tfile:package");

// The trusted comment a release of `version` is signed with, the one the updater requires: it names the
// version as the word "version:{version}" ("qel-orvane release version:0.2.0"), as
// `minisign -S -t "qel-orvane release version:0.2.0" -m qel-orvane` makes it.
std::string release_comment(std::string_view version);

// The signature file of the package of release `version`: sign() with release_comment(version).
std::string sign_release(const KeyPair& keys, std::string_view package, std::string_view version,
                         bool prehashed = true);

}  // namespace update_standin
