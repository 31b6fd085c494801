#include "peers/phone/phone.h"

#include "handshake/handshake.h"
#include "base/kit/text.h"

namespace phone_standin {
namespace ws = net;
namespace {

handshake::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string_view text_view(const handshake::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string text_of(const handshake::Bytes& b) { return std::string(text_view(b)); }

// The value of `name` in the query of `code`.
std::optional<std::string> query_value(const std::string& code, const std::string& name) {
  auto q = code.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest(code);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    if (pair.substr(0, name.size() + 1) == name + "=") return std::string(pair.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string phone_url(std::string relay_endpoint, const std::string& relay_id) {
  while (!relay_endpoint.empty() && relay_endpoint.back() == '/') relay_endpoint.pop_back();
  return relay_endpoint + "/v1/phone?id=" + relay_id;
}

kit::Result<Target> scan(const std::string& code) {
  if (code.rfind("qel://pair?", 0) != 0) return kit::error("not a pairing code");
  auto relay = query_value(code, "r");
  auto id = query_value(code, "id");
  auto token = query_value(code, "t");
  if (!relay || !id || !token) return kit::error("a pairing code without its relay, id or token");
  auto endpoint = kit::base64url_decode(*relay);
  if (!endpoint) return endpoint.error();
  auto decoded = handshake::pairing_token(*token);
  if (!decoded) return decoded.error().as_error();
  return Target{phone_url(*endpoint, *id), *decoded};
}

Phone::Phone(handshake::Identity identity, std::string name, std::string platform)
    : identity_(std::move(identity)), name_(std::move(name)), platform_(std::move(platform)) {}

std::string Phone::identity_text() const {
  return kit::base64url_encode(std::span<const std::uint8_t>(identity_.public_key()));
}

runtime::Awaitable<kit::Result<std::string>> Phone::connect(std::string url, std::optional<handshake::Key> token,
                                                       Halt halt, Padding padding) {
  auto socket = co_await ws::async_connect(std::move(url), ws::Limits{});
  if (!socket) co_return socket.error();
  socket_ = *socket;
  if (halt == Halt::before_message_1) co_return std::string();
  if (padding.text_before_message_1 > 0 && !co_await send_raw(std::string(padding.text_before_message_1, 't'), false))
    co_return kit::error("the text before message 1 was not sent");
  auto hs = handshake::NoiseHandshake::start(
      {handshake::NoiseRole::Initiator, handshake::prologue_bytes(), identity_.noise_private(), std::nullopt});
  if (!hs) co_return hs.error().as_error();
  auto m1 = hs->write_message({});
  if (!m1) co_return m1.error().as_error();
  std::string frame1(1, static_cast<char>(handshake::kPairingVersion));
  frame1 += text_of(*m1);
  if (!co_await socket_->async_write(std::move(frame1), true)) co_return kit::error("message 1 was not sent");
  ws::Frame f2 = co_await socket_->async_read();
  if (f2.kind != ws::FrameKind::binary) co_return kit::error("no message 2: " + f2.data);
  auto p2 = hs->read_message(view(f2.data));
  if (!p2) co_return p2.error().as_error();
  auto intro = json::parse(text_of(*p2));
  if (!intro || !intro->is_object() || !intro->contains("name")) co_return kit::error("a strange introduction");
  if (halt == Halt::before_message_3) co_return (*intro)["name"].get<std::string>();
  json::Value mine = {{"v", 1},
                      {"identity", identity_text()},
                      {"sig", kit::base64url_encode(std::span<const std::uint8_t>(handshake::sign_noise_key(identity_)))},
                      {"name", name_},
                      {"platform", platform_}};
  if (token) mine["token"] = kit::base64url_encode(std::span<const std::uint8_t>(*token));
  std::string payload = json::write(mine);
  // Message 3 is the encrypted static key (32 bytes and a tag) and the encrypted payload (with its tag);
  // `"push":""` and a comma add 10 bytes to the payload.
  constexpr std::size_t kMessage3Cost = 32 + 16 + 16;
  constexpr std::size_t kPushCost = 10;
  if (padding.message_3 > 0 && padding.message_3 <= handshake::kNoiseMaxMessage) {
    if (padding.message_3 < payload.size() + kMessage3Cost + kPushCost) co_return kit::error("no room for the padding");
    mine["push"] = std::string(padding.message_3 - payload.size() - kMessage3Cost - kPushCost, 'p');
    payload = json::write(mine);
  }
  if (padding.text_before_message_3 > 0 && !co_await send_raw(std::string(padding.text_before_message_3, 't'), false))
    co_return kit::error("the text before message 3 was not sent");
  if (padding.message_3 > handshake::kNoiseMaxMessage) {
    if (!co_await send_raw(std::string(padding.message_3, 'g'))) co_return kit::error("message 3 was not sent");
    co_return (*intro)["name"].get<std::string>();
  }
  auto m3 = hs->write_message(view(payload));
  if (!m3) co_return m3.error().as_error();
  if (!co_await socket_->async_write(text_of(*m3), true)) co_return kit::error("message 3 was not sent");
  auto transport = std::move(*hs).into_transport();
  if (!transport) co_return transport.error().as_error();
  cipher_.emplace(std::move(*transport));
  co_return (*intro)["name"].get<std::string>();
}

runtime::Awaitable<kit::Status> Phone::send(json::Value message) { return send_text(json::write(message)); }

runtime::Awaitable<kit::Status> Phone::send_text(std::string text) {
  auto parts = handshake::seal(*cipher_, view(text));
  if (!parts) co_return parts.error().as_error();
  for (const auto& part : *parts)
    if (!co_await socket_->async_write_bytes(part, true)) co_return kit::error("a frame was not sent");
  co_return kit::Status{};
}

runtime::Awaitable<bool> Phone::send_raw(std::string bytes, bool binary) {
  co_return co_await socket_->async_write(std::move(bytes), binary);
}

runtime::Awaitable<kit::Result<json::Value>> Phone::next() {
  for (;;) {
    ws::Frame f = co_await socket_->async_read();
    if (f.kind == ws::FrameKind::close || (f.kind == ws::FrameKind::error && f.ended)) co_return kit::error("closed");
    if (f.kind == ws::FrameKind::error) co_return kit::error(f.data);
    if (f.kind != ws::FrameKind::binary) continue;
    if (!cipher_) co_return kit::error("a message before the handshake was through");
    auto opened = handshake::open(*cipher_, view(f.data));
    if (!opened) co_return opened.error().as_error();
    if (!*opened) continue;
    auto value = json::parse(text_view(**opened));
    if (!value) co_return value.error();
    co_return std::move(*value);
  }
}

runtime::Awaitable<void> Phone::close() {
  if (socket_) co_await socket_->async_close();
}

}  // namespace phone_standin
