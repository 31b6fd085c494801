// A phone session, from the relay's ticket to its end: the websocket to the relay's accept address, the Noise
// XX handshake as the responder, admission (a paired phone gets "ready", a phone bringing a pairing token is
// paired with the code typed on this computer, any other is refused), then the message loop: sealed messages
// are opened and dispatched, everything outgoing goes through the session's writer, and the session ends when
// the phone leaves, is removed on this computer, or a newer session of the same phone takes over.
// Started by the relay task (phone_starter); each session is one task with children of its own.
// Thread safety: a session's data belongs to its task; the RemoteState's verbs take their own locks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kit/result.h"
#include "base/net/websocket.h"
#include "handshake/noise.h"
#include "shared/remote/dispatch.h"
#include "shared/remote/state.h"
#include "shared/remote/writer.h"
#include "base/runtime/task.h"

namespace remote {

inline constexpr std::string_view kLeftDuringHandshake = "the phone left during the handshake";
// A handshake message that did not come, or could not be sent, within its limit in the timings (messages 1 and
// 3 have limits of their own, sending message 2 the handshake step's).
inline constexpr std::string_view kHandshakeTooSlow = "the phone did not go on with the handshake in time";
// Frames the handshake skips that leave no room for the message awaited within kHandshakeReadLimit.
inline constexpr std::string_view kHandshakeTooMuch = "the phone sent more than a handshake message holds";
inline constexpr std::string_view kNotPairedReason =
    "This phone is not paired with this computer. Pair it again from the computer.";
inline constexpr std::string_view kNotPairedEnd = "a phone that is not paired";
inline constexpr std::string_view kRemovedEnd = "this phone was removed on the computer";
inline constexpr std::string_view kUnreadable = "a message that is not one this computer reads";
inline constexpr std::string_view kLeftBeforeCode = "the phone left before the code was typed";
inline constexpr std::string_view kPinTimeout = "Nobody typed the code on the computer in time.";
inline constexpr std::string_view kPinMismatch =
    "The code typed on the computer did not match. Scan a new code to try again.";

// How many phone sessions may be in the handshake at once: each holds a socket (and a relay connection) before
// the phone has proved who it is, and anyone who knows this computer's relay id can start one.
inline constexpr std::size_t kMaxHandshakes = 32;
// The log line of a burst of new connections taking the places of older ones: "remote: " and the limit, then
// this.
inline constexpr std::string_view kMakingRoom =
    " phone connections are in the handshake already; each new one takes the place of the one waiting longest, "
    "silent ones first, until they are through";

// The most a session reads while it waits for one handshake message, the frames it skips (Text) included: the
// largest message of the handshake is Noise's largest, 65,535 bytes (message 3, which carries the phone's
// introduction; message 1 is the version byte and a 32-byte key, and must carry nothing more).
inline constexpr std::size_t kHandshakeReadLimit = handshake::kNoiseMaxMessage;
// Frames read ahead of an admitted session's message loop: the reader waits for room beyond them, so a phone
// whose frames the session does not take fills its socket's buffers, not this computer's memory.
inline constexpr std::size_t kFramesAhead = 4;
// The largest frame read from an admitted phone: one sealed part, 65,535 bytes at most (its websocket framing
// comes on top). A larger one ends the connection before it is read.
inline constexpr std::size_t kPhoneFrameLimit = handshake::kNoiseMaxMessage;

// How much a phone's sessions hold at most (tests lower them).
struct SessionLimits {
  std::size_t handshakes = kMaxHandshakes;  // sessions of one starter in the handshake at once
  std::size_t requests = kMaxRunningRequests;  // requests of one session running or collecting their file
  std::size_t topics = kMaxLiveTopics;  // topics a phone has turned on, per live switch
  std::size_t changes = kMaxLiveChanges;  // topic changes its live bridge has not taken yet
  std::size_t topic_bytes = kMaxTopicBytes;  // the longest topic name taken
  std::size_t writer_bytes = kWriterQueueBytes;  // the text of the messages in one session's writer queue
  WaitingLimits waiting = {};  // what one session's requests hold while they wait on the gateway
};

// The places of the sessions still in the handshake, at most `limit` taken at once (1 at the least). Until the
// phone's message 3 has been read this computer cannot tell a phone from a stranger who knows the relay id, so no
// place is kept for sure before then. A place is silent until its connection has sent the first handshake
// message, then it waits for message 3. A phone ticket that finds every place taken takes the place of
// 1. the silent one taken longest ago among those that have had their chance to speak: half as many tickets
//    as there are places have come after it (a phone sends its first message at once, so a prompt one gets in
//    while strangers hold every place with silent connections, and it keeps its place once it has spoken);
// 2. else the one that has waited longest for message 3, the first to speak (a phone answers message 2 at once,
//    so it is through while the places of those that spoke before it go first; and a newcomer that has not had
//    its chance yet keeps its place while strangers who spoke and went silent hold the others).
// One of the two always applies: when none has spoken, the oldest place has had its chance.
// The session whose place went is let go without a word; the first ticket to take a place so after every
// handshake was through writes the kMakingRoom line, so a burst is logged once. Copies share the places.
// Thread safety: any thread.
class HandshakeSlots {
  struct Shared;
  struct Place;

 public:
  explicit HandshakeSlots(std::size_t limit);

  // A place taken, given back when dropped or released. Move-only; one task at a time.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();
    // Its connection has sent the first handshake message: from now on it waits for message 3.
    void spoke();
    // Whether the place is still this slot's: false once released or given to a newer connection, and for an
    // empty slot.
    bool held() const;
    // Ends once the place has gone to a newer connection; never for an empty slot (then it waits until
    // cancelled). The slot must outlive the wait.
    runtime::Awaitable<void> given_away();

   private:
    friend class HandshakeSlots;
    Slot(std::shared_ptr<Shared> shared, std::shared_ptr<Place> place)
        : shared_(std::move(shared)), place_(std::move(place)) {}
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Place> place_;
  };

  // A place: a free one, else one taken from an older connection as above (then maybe the log line).
  Slot take();

 private:
  std::shared_ptr<Shared> shared_;
};

// Where a session's phone requests and live bridge go, how it opens its websocket, and how much of its phone's
// uploads and requests it holds (tests give their own).
struct SessionHooks {
  Connector connect;  // empty: the program's websocket client
  Starters starters;  // empty members: the real forwarder and live bridge
  UploadLimits uploads;  // the program's own limits unless a test lowers them
  SessionLimits limits;  // likewise
  // Runs when a returning phone has been found paired, before it is told `ready` (tests remove the phone
  // there); given the phone's identity.
  std::function<void(const std::string& identity)> admitting;
  // Runs once the admitted session has been published as its phone's newest, given the phone's identity (tests
  // hold a newer session there until the older one has ended).
  std::function<void(const std::string& identity)> published;
  // Runs each time the message loop holds off taking the phone's frames until a refusal finds room in the full
  // writer queue (tests wait for it).
  std::function<void()> paused;
  // Runs when the session's reader has stopped taking its phone's frames for good: the phone left, the session
  // no longer reads it, or the session has ended (tests wait for it while the session still drains its writer).
  std::function<void()> stopped_reading;
  // Runs when a session task has ended, after its log line if it wrote one (tests wait for it).
  std::function<void()> ended;
};

// The next Binary frame of the handshake (Text frames are skipped); kLeftDuringHandshake at a Close frame or
// the end of the stream; the socket's error text on an error. Reads at most `budget` bytes in all, the frames
// it skips included: each read may take what is left (the socket's read limit), a frame past that fails the
// read and ends the connection, and skipped frames that leave nothing give kHandshakeTooMuch.
runtime::Awaitable<kit::Result<std::string>> handshake_frame(net::WebSocket& socket,
                                                            std::size_t budget = kHandshakeReadLimit);

// One session to its end: success (the phone left, a newer session took over, or a newer connection took its
// place before message 3 came) or the error that ended it. `slot`, its place among the sessions in the
// handshake, is given back once the phone has proved who it is.
runtime::Awaitable<kit::Status> session(std::string accept_url, std::shared_ptr<RemoteState> state,
                                   SessionHooks hooks = {}, HandshakeSlots::Slot slot = {});

// The session task: session(), then "remote: a phone's connection ended: {}" for an error.
runtime::Awaitable<void> serve(std::string accept_url, std::shared_ptr<RemoteState> state, SessionHooks hooks = {},
                               HandshakeSlots::Slot slot = {});

// The relay hook that starts a session for each phone ticket, within the hooks' handshake limit (HandshakeSlots);
// holds the state weakly (the state holds it).
PhoneStarter phone_starter(std::weak_ptr<RemoteState> state, SessionHooks hooks = {});

}  // namespace remote
