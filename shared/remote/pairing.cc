#include "shared/remote/pairing.h"

#include <qrencode.h>

#include <cerrno>
#include <algorithm>
#include <memory>

#include "base/kit/files.h"
#include "base/kit/text.h"

namespace remote {

namespace {
constexpr int kMinimumSize = 240;
}  // namespace

std::string pairing_code(std::string_view relay_endpoint, std::string_view relay_id, const handshake::Key& token) {
  return "qel://pair?v=1&r=" + kit::base64url_encode(relay_endpoint) + "&id=" + std::string(relay_id) +
         "&t=" + kit::base64url_encode(token);
}

kit::Result<std::string> qr_svg(std::string_view text) {
  std::string data(text);  // the encoder wants a terminated string
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!qr) {
    if (errno == ERANGE) return kit::error("the text is too long for a QR code");
    return kit::error(kit::errno_text(errno == 0 ? EINVAL : errno));
  }
  const int modules = qr->width;
  const int unit = std::max(1, (kMinimumSize + modules - 1) / modules);
  const std::string size = std::to_string(modules * unit);
  const std::string s = std::to_string(unit);
  std::string svg = R"(<?xml version="1.0" standalone="yes"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + size + R"(" height=")" + size +
         R"(" viewBox="0 0 )" + size + " " + size + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect x="0" y="0" width=")" + size + R"(" height=")" + size + R"(" fill="#fff"/>)";
  svg += R"(<path fill="#000" d=")";
  for (int row = 0; row < modules; ++row) {
    for (int col = 0; col < modules; ++col) {
      if ((qr->data[row * modules + col] & 1) == 0) continue;
      std::string x = std::to_string(col * unit), y = std::to_string(row * unit);
      svg += "M" + x + " " + y + "h" + s + "v" + s + "H" + x + "V" + y;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace remote
