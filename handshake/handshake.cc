#include "handshake/handshake.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/kit/text.h"

namespace handshake {
namespace {

// The payload as it arrives, before its values are checked. Read by json::Record: an object in any order, or
// an array in this order with `token` and `push` allowed to be left off the end.
struct RawPayload {
  std::uint8_t v = 0;
  std::string identity;
  std::string sig;
  std::string name;
  std::string platform;
  std::optional<std::string> token;
  std::optional<std::string> push;
};

kit::Status read_into(const json::Value& value, RawPayload& p) {
  json::Record r(value, "PhonePayload");
  r.required("v", p.v)
      .required("identity", p.identity)
      .required("sig", p.sig)
      .required("name", p.name)
      .required("platform", p.platform)
      .optional("token", p.token)
      .optional("push", p.push);
  return r.finish();
}

// Strict base64url of exactly N bytes, or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  auto bytes = kit::base64url_decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

Bytes introduction(const DesktopIntroduction& intro) {
  json::ObjectWriter w;
  w.field("v", intro.v);
  w.field("identity", intro.identity);
  w.field("sig", intro.sig);
  w.field("name", intro.name);
  std::string text = w.finish();
  return Bytes(text.begin(), text.end());
}

Status bounded_text(std::string_view text, std::size_t most, std::string_view naming) {
  std::size_t n = kit::count_code_points(text);
  if (n < 1 || n > most) return HandshakeError::protocol(naming);
  return {};
}

Result<Key> pairing_token(std::string_view text) {
  auto token = decode_exact<32>(text);
  if (!token) return HandshakeError::protocol("the pairing token");
  return *token;
}

Result<PhoneIntroduction> read_phone_payload(NoiseHandshake responder, ByteView frame) {
  auto plain = responder.read_message(frame);  // 1
  if (!plain) return plain.error();

  // 2. Arrays and objects nest at most 127 levels, the payload object being the first.
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()),
                           json::ParseOptions{.depth_limit = 128});
  if (!value) return HandshakeError::protocol("the phone's introduction");
  RawPayload raw;
  if (!read_into(*value, raw)) return HandshakeError::protocol("the phone's introduction");

  if (raw.v != kPairingVersion) return HandshakeError::version_error(raw.v);  // 3

  PhonePayload out;
  auto identity = decode_exact<32>(raw.identity);  // 4
  if (!identity) return HandshakeError::protocol("the phone's identity");
  out.identity = *identity;
  auto sig = decode_exact<64>(raw.sig);  // 5
  if (!sig) return HandshakeError::protocol("the phone's signature");
  const auto& phone_key = responder.remote_static();  // 6
  if (!phone_key) return HandshakeError::protocol("no phone key in the handshake");
  if (!verify_key_signature(out.identity, *phone_key, *sig)) return HandshakeError::of(HandshakeError::Unsigned);  // 7

  if (raw.token) {  // 8
    auto token = pairing_token(*raw.token);
    if (!token) return token.error();
    out.token = *token;
  }
  if (auto s = bounded_text(raw.platform, 32, "the phone's platform"); !s) return s.error();  // 9
  if (auto s = bounded_text(raw.name, 100, "the phone's name"); !s) return s.error();  // 10
  out.platform = std::move(raw.platform);
  out.name = std::move(raw.name);
  out.push = std::move(raw.push);

  auto transport = std::move(responder).into_transport();  // 11
  if (!transport) return transport.error();
  return PhoneIntroduction{std::move(out), std::move(*transport)};
}

}  // namespace handshake
