// Minisign public keys and signatures (Ed25519): reading the key the build carries and checking a package's
// signature file against it, the legacy form (the bytes signed as they are) and the prehashed one (BLAKE2b-512
// of the bytes signed), both with the trusted comment's own signature. Used by the updater before it hands out
// any downloaded package. Thread safety: pure functions.
//
//   auto key = minisign::read_public_key_base64(config.public_key);
//   auto comment = minisign::verify(*key, package, signature_file);
//   if (!comment) return comment.error();        // else *comment is the signed trusted comment
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/kit/result.h"

namespace minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};    // as the key line carries it (little-endian)
  std::array<std::uint8_t, 32> key{};  // the Ed25519 public key
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Reads a public-key file: an "untrusted comment: " line, then the base64 key line (algorithm "Ed", key id,
// key), each ended by a line feed (a carriage return before it is allowed). Errors say which part is wrong.
kit::Result<PublicKey> read_public_key(std::string_view file);
// The same for the base64 text of that file, the form the build's configuration carries.
kit::Result<PublicKey> read_public_key_base64(std::string_view text);

// Checks `signature_file` (untrusted comment, signature line, trusted comment, its signature) for `message`:
// the trusted comment's text (after "trusted comment: "), which the key signed too. Errors: "the signature is
// not a minisign signature: {why}", "the package was signed by another key (key {id})", "the signature does
// not match the package", "the signature's trusted comment was changed".
kit::Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file);

}  // namespace minisign
