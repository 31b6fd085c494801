// What this computer says to a phone, sealed and sent: `send` writes one message straight onto the socket
// while the session is still admitting the phone; `writer` is the session's one writer task once its message
// loop runs, taking messages from the session's writer queue (256 at most, 8 MiB of text together) in order and
// sending the parts of each back to back. The writer queue holds only messages ready to go, as their text: what
// waits on the gateway waits before it is queued, on budgets of its own (remote/dispatch.h), so the queue drains
// at the phone's pace and nothing in it waits on anything else. `tell` queues one message; `send_failed` is a
// small task that queues one refusal (dispatch itself holds the refusals that find the queue full).
// Thread safety: SharedCipher's lock is taken for sealing one whole message (or opening one frame) and never held
// across a network wait.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "handshake/sealed.h"
#include "base/kit/result.h"
#include "base/net/websocket.h"
#include "shared/remote/messages.h"
#include "base/runtime/bounded_queue.h"
#include "base/runtime/task.h"

namespace remote {

using net::WebSocket;

// Capacity of a session's writer queue.
inline constexpr std::size_t kWriterQueueCapacity = 256;
// What the messages in a session's writer queue may hold together, counted as their text: a phone that stops
// reading would otherwise hold 256 messages of up to a sealed message each. A sender whose message would pass it
// waits as for a full queue; a message larger than this goes alone once the queue is empty and the writer has sent
// the one before (the message the writer is sending counts until it is sent). A streamed answer's 60 KB events
// still queue by the hundred.
inline constexpr std::size_t kWriterQueueBytes = std::size_t{8} << 20;  // 8 MiB

// The writer queue's two ends: messages ready for the phone, as their compact JSON text (to_phone_json).
using WriterSender = runtime::BoundedSender<std::string>;
using WriterReceiver = runtime::BoundedReceiver<std::string>;

// A session's writer queue: kWriterQueueCapacity messages, and `bytes` of their text.
std::pair<WriterSender, WriterReceiver> writer_queue(std::size_t bytes = kWriterQueueBytes);

// The text of `message` (to_phone_json) in memory of its exact size: a text grown as it is written would take up to
// twice its size, and past 128 KiB a mapping of its own, which costs a page fault for every page it touches.
std::string message_text(const ToPhone& message);

// Queues the text of `message`, waiting for room; false (the message is dropped) when the writer has ended.
// Cancellable as the queue's send is. The message itself is gone before the wait: only its text waits.
runtime::Awaitable<bool> tell(WriterSender& queue, ToPhone message);

// The session's cipher, shared by its reading loop (opening) and its writer task (sealing).
class SharedCipher {
 public:
  explicit SharedCipher(handshake::SessionCipher cipher) : cipher_(std::move(cipher)) {}
  SharedCipher(const SharedCipher&) = delete;
  SharedCipher& operator=(const SharedCipher&) = delete;

  // The parts of `message`, all sealed under the lock into the first of `parts` (handshake::seal_into); how many.
  handshake::Result<std::size_t> seal(std::string_view message, std::vector<handshake::Bytes>& parts);
  // Opens one incoming frame under the lock (handshake::open).
  handshake::Result<std::optional<handshake::Bytes>> open(handshake::ByteView frame);

 private:
  std::mutex mu_;  // guards cipher_
  handshake::SessionCipher cipher_;
};

// The text a failed frame send reports (the websocket client says no more than that it failed).
inline constexpr std::string_view kSendFailed = "the phone's connection failed while sending";

// Seals `message` with `cipher` and sends its parts in order, each as one Binary frame written before the next
// is started. Errors: the sealing error's text ("a message larger than one sealed message can carry", "the
// encryption refused the message"), or kSendFailed (the remaining parts are not sent). Used before the message
// loop, when nothing else uses the socket or the cipher.
runtime::Awaitable<kit::Status> send(WebSocket& socket, handshake::SessionCipher& cipher, const ToPhone& message);

// The writer task: sends every queued message in order until every sender is gone and the queue is empty, then
// sends a Close frame and ends. A message that cannot be sealed is logged ("remote: a message could not be
// sealed: {}") and dropped; a frame that cannot be sent ends the task at once without a word or a Close frame,
// closing the queue so that every later send on it fails.
runtime::Awaitable<void> writer(std::shared_ptr<WebSocket> socket, std::shared_ptr<SharedCipher> cipher,
                                WriterReceiver queue);

// Queues `failed` {id, reason}, waiting for room; dropped without a word when the writer has ended.
runtime::Awaitable<void> send_failed(WriterSender queue, std::uint64_t id, std::string reason);

}  // namespace remote
