// Per-user protection of files that hold the user's secrets (saved sign-ins): AES-256-GCM under a random key kept
// in the file `data-protection.key` (mode 0600) in the data folder, made on first use. The data folder is this
// user's (0700), so other users cannot read the files; any process of the same user can read the key file, so
// this protects less than a keyring would. Callers: the saved sign-ins (browser/signin).
// Thread safety: any thread; two processes or threads making the key at once end up with the same one.
//
//   kit::Result<std::string> sealed = kit::protect(data_folder, text);   // creates the key when missing
//   kit::Result<std::string> plain = kit::unprotect(data_folder, *sealed);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/kit/result.h"

namespace kit {

inline constexpr std::string_view kProtectionKeyFile = "data-protection.key";

// The protected form of `plain`: a fixed header (which no JSON text begins with), a 12-byte random nonce, the
// ciphertext and the 16-byte tag; the header is authenticated too. Errors: "the protection key could not be
// made: {}", "the protection key {path} could not be read: {}", "the protection key {path} is damaged (it should
// hold 32 bytes)", the random source's and the crypto library's texts.
Result<std::string> protect(const std::filesystem::path& data_folder, std::string_view plain);

// Whether `bytes` begin with the protected form's header (else they are plain text written before protection).
bool is_protected(std::string_view bytes);

// The plain bytes of a protected form; never makes a key. Errors: "this is not in the protected form", "it was
// protected with a key this computer no longer has" (no key file), the key file's texts as for protect(), and
// "it is damaged or was protected with another key".
Result<std::string> unprotect(const std::filesystem::path& data_folder, std::string_view bytes);

}  // namespace kit
