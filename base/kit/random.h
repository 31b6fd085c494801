// The system random generator (getrandom) for everything that draws secrets or ids: pairing seeds and Noise keys,
// page tokens, the device id. A failing source is an error, never a spin and never a predictable value.
// Thread safety: safe from any thread.
//
//   auto token = kit::random_token();   // 32 lowercase hex digits, or the system's error text
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/kit/result.h"

namespace kit {

// Fills `out` completely with random bytes. On a failure of the source gives the system's error text
// (errno_text), and `out` must not be used.
Status fill_random(std::span<std::uint8_t> out);

// `bytes` random bytes as lowercase hex digits (two per byte); fill_random's error when the source fails.
Result<std::string> random_token(std::size_t bytes = 16);

}  // namespace kit
