// Content digests as text: the SHA-256 of some bytes in lowercase hex, for the file tools' content hashes and the
// skill installer's file checks. Thread safety: pure functions.
//
//   kit::sha256_hex("abc");   // "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
#pragma once

#include <string>
#include <string_view>

namespace kit {

// The SHA-256 digest of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kit
