#include "shared/remote/writer.h"

#include "shared/kit/log.h"

namespace remote::peer {
namespace {

handshake::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sends each part as one Binary frame, in order; false at the first that fails.
rt::Awaitable<bool> send_parts(WebSocket& socket, std::vector<handshake::Bytes> parts) {
  for (auto& part : parts) {
    std::string frame(reinterpret_cast<const char*>(part.data()), part.size());
    part = {};
    if (!co_await socket.async_write(std::move(frame), true)) co_return false;
  }
  co_return true;
}

}  // namespace

handshake::Result<std::vector<handshake::Bytes>> SharedCipher::seal(std::string_view message) {
  std::lock_guard lk(mu_);
  return handshake::seal(cipher_, bytes_of(message));
}

handshake::Result<std::optional<handshake::Bytes>> SharedCipher::open(handshake::ByteView frame) {
  std::lock_guard lk(mu_);
  return handshake::open(cipher_, frame);
}

rt::Awaitable<kit::Status> send(WebSocket& socket, handshake::SessionCipher& cipher, const ToPhone& message) {
  std::string text = to_phone_json(message);
  auto parts = handshake::seal(cipher, bytes_of(text));
  if (!parts) co_return parts.error().as_error();
  if (!co_await send_parts(socket, std::move(*parts))) co_return kit::error(std::string(kSendFailed));
  co_return kit::Status{};
}

rt::Awaitable<void> writer(std::shared_ptr<WebSocket> socket, std::shared_ptr<SharedCipher> cipher,
                           rt::BoundedReceiver<ToPhone> queue) {
  while (auto message = co_await queue.receive()) {
    std::string text = to_phone_json(*message);
    message.reset();
    auto parts = cipher->seal(text);
    if (!parts) {
      kit::log("remote", "a message could not be sealed: " + handshake::describe_error(parts.error()));
      continue;
    }
    text = {};
    if (!co_await send_parts(*socket, std::move(*parts))) {
      queue.close();
      co_return;
    }
  }
  co_await socket->async_close();
}

rt::Awaitable<void> send_failed(rt::BoundedSender<ToPhone> queue, std::uint64_t id, std::string reason) {
  ToPhone message = to_phone::Failed{id, std::move(reason)};  // named first: g++ 12 mishandles a braced list in co_await
  (void)co_await queue.send(std::move(message));
}

}  // namespace remote::peer
