// The system opener: hands an address to the desktop's default handler (`xdg-open`). Only http, https and mailto
// addresses are handed over; any other address is refused silently. Used by the shell's new-window handler.
// Thread safety: callable from any thread; it starts the opener and does not wait for it.
#pragma once

#include <string_view>

namespace platform {

// True when `url` has one of the three schemes (letter case ignored).
bool opener_accepts(std::string_view url);
// Starts `xdg-open url` in its own session with its input and output on the null device. Answers whether the
// address was handed over; the outcome of the opener itself is not looked at.
bool open_externally(std::string_view url);

}  // namespace platform
