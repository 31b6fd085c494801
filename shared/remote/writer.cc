#include "shared/remote/writer.h"

#include "base/kit/log.h"

namespace remote {
namespace {

handshake::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sends each part as one Binary frame, in order, straight from its buffer; false at the first that fails.
runtime::Awaitable<bool> send_parts(WebSocket& socket, std::span<const handshake::Bytes> parts) {
  for (const handshake::Bytes& part : parts)
    if (!co_await socket.async_write_bytes(part, true)) co_return false;
  co_return true;
}

// What the writer task keeps between messages, so that the next message of a usual size is sealed into memory
// the process already has: freed memory goes back to the system and costs a page fault for every page when it is
// taken again. A larger message's memory is let go once it is sent.
constexpr std::size_t kKeptParts = 4;

std::size_t text_bytes(const std::string& text) { return text.size(); }

}  // namespace

std::pair<WriterSender, WriterReceiver> writer_queue(std::size_t bytes) {
  return runtime::bounded_queue<std::string>(kWriterQueueCapacity, bytes, &text_bytes);
}

std::string message_text(const ToPhone& message) {
  std::string text;
  text.reserve(to_phone_json_size(message));
  return to_phone_json(message, std::move(text));
}

runtime::Awaitable<bool> tell(WriterSender& queue, ToPhone message) {
  // Not a coroutine: the message goes when this returns, and only its text waits in the queue's send.
  return queue.send(message_text(message));
}

handshake::Result<std::size_t> SharedCipher::seal(std::string_view message, std::vector<handshake::Bytes>& parts) {
  std::lock_guard lk(mu_);
  return handshake::seal_into(cipher_, bytes_of(message), parts);
}

handshake::Result<std::optional<handshake::Bytes>> SharedCipher::open(handshake::ByteView frame) {
  std::lock_guard lk(mu_);
  return handshake::open(cipher_, frame);
}

runtime::Awaitable<kit::Status> send(WebSocket& socket, handshake::SessionCipher& cipher, const ToPhone& message) {
  std::string text = to_phone_json(message);
  auto parts = handshake::seal(cipher, bytes_of(text));
  if (!parts) co_return parts.error().as_error();
  if (!co_await send_parts(socket, *parts)) co_return kit::error(std::string(kSendFailed));
  co_return kit::Status{};
}

runtime::Awaitable<void> writer(std::shared_ptr<WebSocket> socket, std::shared_ptr<SharedCipher> cipher,
                                WriterReceiver queue) {
  std::vector<handshake::Bytes> parts;
  // Each message counts in the queue's bytes until it has been sent.
  while (auto text = co_await queue.receive_held()) {
    auto count = cipher->seal(*text, parts);
    text.reset();
    if (!count) {
      kit::log("remote", "a message could not be sealed: " + handshake::describe_error(count.error()));
    } else if (!co_await send_parts(*socket, std::span(parts).first(*count))) {
      queue.close();
      co_return;
    }
    if (parts.size() > kKeptParts) parts.resize(kKeptParts);
  }
  co_await socket->async_close();
}

runtime::Awaitable<void> send_failed(WriterSender queue, std::uint64_t id, std::string reason) {
  ToPhone message = to_phone::Failed{id, std::move(reason)};  // named first: g++ 12 mishandles a braced list in co_await
  (void)co_await tell(queue, std::move(message));
}

}  // namespace remote
