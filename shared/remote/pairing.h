// The pairing code a phone scans and its QR image. The code "qel://pair?v=1&r={relay}&id={relay id}&t={token}"
// carries the relay endpoint exactly as configured (trailing `/` kept) and the offer's token, each as base64url
// without padding, so no other escaping is needed. The image is drawn by us from libqrencode's module matrix.
// Used by RemoteState::pair_start. Thread safety: free functions.
#pragma once

#include <string>
#include <string_view>

#include "handshake/noise.h"
#include "base/kit/result.h"

namespace remote {

// The pairing code text.
std::string pairing_code(std::string_view relay_endpoint, std::string_view relay_id, const handshake::Key& token);

// `text` as a QR code at error-correction level M in the smallest version that holds it, drawn as SVG: no
// quiet zone, dark modules "#000" on light "#fff", a whole number of units per module (the smallest that makes
// the image at least 240 units wide), one path of "M{x} {y}h{s}v{s}H{x}V{y}" squares. Errors: the encoder's
// description of the fault ("the text is too long for a QR code", or the system's text).
kit::Result<std::string> qr_svg(std::string_view text);

}  // namespace remote
