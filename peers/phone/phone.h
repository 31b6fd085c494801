// The stand-in phone: reaches a computer through the relay (`/v1/phone?id=`), runs the Noise XX handshake as
// the initiator with an identity of its own, and then speaks the sealed phone messages. Tests script it: pair
// with a scanned pairing code, send requests and raw garbage, read what the computer says, stop reading.
// Thread safety: one task at a time per Phone; a read and a write may be pending at once.
//
//   phone_standin::Phone phone(handshake::identity_from_seed(handshake::Seed{9}));
//   auto target = phone_standin::scan(code);                // from the computer's pairing code
//   co_await phone.connect(target->phone_url, target->token);
//   json::Value pin = co_await phone.next();                 // {"t":"pin","pin":"01234"}
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "handshake/identity.h"
#include "handshake/noise.h"
#include "handshake/sealed.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/net/websocket.h"
#include "base/runtime/task.h"

namespace phone_standin {

// What a pairing code tells a phone.
struct Target {
  std::string phone_url;  // relay endpoint without trailing "/", then "/v1/phone?id=" and the relay id
  handshake::Key token{};
};
// Reads "qel://pair?v=1&r={relay}&id={relay id}&t={token}" (relay and token in base64url).
kit::Result<Target> scan(const std::string& code);
// The phone address for a computer with `relay_id` at `relay_endpoint`.
std::string phone_url(std::string relay_endpoint, const std::string& relay_id);

// What Phone::connect() adds to the handshake, for tests of the computer's size limits.
struct Padding {
  std::size_t text_before_message_1 = 0;  // a Text frame of this many bytes goes first (none for 0)
  std::size_t text_before_message_3 = 0;  // likewise before message 3
  // Message 3 of exactly this many bytes, its introduction padded in `push`; past Noise's limit, a Binary frame
  // of as many bytes of garbage goes in its place. 0: message 3 as it comes.
  std::size_t message_3 = 0;
};

class Phone {
 public:
  explicit Phone(handshake::Identity identity, std::string name = "Test phone", std::string platform = "android");
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const handshake::Identity& identity() const { return identity_; }
  // The identity as the computer's phone list shows it (base64url).
  std::string identity_text() const;

  // Where connect() stops short: a phone that goes silent during the handshake.
  enum class Halt { never, before_message_1, before_message_3 };
  // Opens the socket and runs the handshake (with `token` in the introduction when given) up to `halt`; the
  // computer's name from its introduction (empty when it halted before it), or why it failed.
  runtime::Awaitable<kit::Result<std::string>> connect(std::string url, std::optional<handshake::Key> token = {},
                                                  Halt halt = Halt::never, Padding padding = {});
  // Seals and sends one message.
  runtime::Awaitable<kit::Status> send(json::Value message);
  // Seals and sends `text` as one message as it is: JSON a json::Value would write otherwise (a number as `1e15`).
  runtime::Awaitable<kit::Status> send_text(std::string text);
  // Sends `bytes` as one Binary (or Text) frame as they are (garbage, for tests).
  runtime::Awaitable<bool> send_raw(std::string bytes, bool binary = true);
  // The next complete message from the computer; "closed" when the connection ended, or why it failed.
  runtime::Awaitable<kit::Result<json::Value>> next();
  // Closes the socket.
  runtime::Awaitable<void> close();

 private:
  handshake::Identity identity_;
  std::string name_;
  std::string platform_;
  std::shared_ptr<net::WebSocket> socket_;
  std::optional<handshake::SessionCipher> cipher_;
};

}  // namespace phone_standin
