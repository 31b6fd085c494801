// This computer's pairing identity as start-up loads it: the seed kept in `remote-identity` in the state
// directory, or a new one made and stored when that file does not exist. Setup calls load_identity once per run
// and shares the Identity read-only from then on. Thread safety: call from one thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "handshake/identity.h"
#include "base/kit/result.h"

namespace remote {

inline constexpr std::string_view kIdentityFile = "remote-identity";

// The identity whose seed `state_dir`/remote-identity holds: 43 characters of strict base64url (no padding),
// white space around them allowed. When the file does not exist a seed is drawn from the system random
// generator and stored with write_atomically, readable by this user only. Failures:
// 1. making the seed fails: "the system's randomness failed: {}";
// 2. storing it fails: write_atomically's text (the new identity is discarded);
// 3. the file exists but cannot be read, or is not UTF-8: "this computer's pairing identity could not be
//    read: {}" with the system's text, or "stream did not contain valid UTF-8";
// 4. the text is not one 32-byte seed: "this computer's pairing identity is damaged".
// An existing file is never written, repaired or replaced.
kit::Result<handshake::Identity> load_identity(const std::filesystem::path& state_dir);

}  // namespace remote
