#include "shared/remote/session.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "handshake/handshake.h"
#include "base/kit/log.h"
#include "base/kit/text.h"
#include "shared/remote/writer.h"
#include "base/runtime/bounded_queue.h"
#include "base/runtime/notify.h"
#include "base/runtime/queue.h"
#include "base/runtime/select.h"
#include "base/runtime/task_group.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "base/runtime/watch.h"

namespace remote {
namespace {

// Messages are named before they go into a co_await: g++ 12 mishandles a braced temporary there.

using net::Frame;
using net::FrameKind;

handshake::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text_of(const handshake::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string key_of(const handshake::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// Runs its function when it goes.
struct AtEnd {
  std::function<void()> run;
  ~AtEnd() {
    if (run) run();
  }
};

// Reads the socket's frames into a queue, so that a wait can race the next frame without cancelling a socket
// read. Ends after a Close frame or an error, at the first frame nobody takes any more, or when cancelled with
// its session; then runs `ended`.
runtime::Awaitable<void> read_frames(std::shared_ptr<WebSocket> socket, runtime::BoundedSender<Frame> out,
                                     std::function<void()> ended) {
  AtEnd at_end{std::move(ended)};
  for (;;) {
    Frame f = co_await socket->async_read();
    bool last = f.kind == FrameKind::close || f.kind == FrameKind::error;
    if (!co_await out.send(std::move(f)) || last) co_return;
  }
}

// The next Binary frame of the handshake within `limit` (kHandshakeTooSlow past it): a connection that has not
// proved who is on the other end holds this computer for no longer.
runtime::Awaitable<kit::Result<std::string>> handshake_step(WebSocket& socket, runtime::Duration limit) {
  auto frame = co_await runtime::timeout(limit, handshake_frame(socket));
  if (!frame) co_return kit::error(std::string(kHandshakeTooSlow));
  co_return std::move(*frame);
}

// The phone's introduction and the connection it came on, once message 3 has been read.
struct Introduced {
  std::shared_ptr<WebSocket> socket;
  handshake::PhoneIntroduction phone;
};

// The handshake up to message 3: opens the connection, reads message 1 within its own limit (a phone sends it as
// soon as the relay has joined the two connections) and marks `slot` as spoken, sends this computer's
// introduction, and reads the phone's within its own limit (a phone answers message 2 at once).
runtime::Awaitable<kit::Result<Introduced>> introduce(std::string url, const RemoteState& state,
                                                      const SessionHooks& hooks, HandshakeSlots::Slot& slot) {
  auto connecting = hooks.connect ? hooks.connect(url) : net::async_connect(url, runtime::timings().remote.socket);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connected.error();
  std::shared_ptr<WebSocket> socket = *connected;

  // Message 1: the version byte, then Noise message 1 without a payload.
  auto first = co_await handshake_step(*socket, runtime::timings().remote.handshake_first);
  if (!first) co_return first.error();
  slot.spoke();
  const std::string& m1 = *first;
  if (m1.empty()) co_return handshake::HandshakeError::protocol("an empty opening").as_error();
  auto version = static_cast<std::uint8_t>(m1[0]);
  if (version != handshake::kPairingVersion) co_return handshake::HandshakeError::version_error(version).as_error();
  auto hs = handshake::NoiseHandshake::start(
      {handshake::NoiseRole::Responder, handshake::prologue_bytes(), state.identity.noise_private(), std::nullopt});
  if (!hs) co_return hs.error().as_error();
  auto p1 = hs->read_message(view(std::string_view(m1).substr(1)));
  if (!p1) co_return p1.error().as_error();
  if (!p1->empty()) co_return handshake::HandshakeError::protocol("an opening that carries a payload").as_error();

  // Message 2: this computer's introduction.
  if (auto name = handshake::bounded_text(state.computer_name, 100, "this computer's name"); !name)
    co_return name.error().as_error();
  handshake::DesktopIntroduction intro;
  intro.identity = kit::base64url_encode(std::span<const std::uint8_t>(state.identity.public_key()));
  auto sig = handshake::sign_noise_key(state.identity);
  intro.sig = kit::base64url_encode(std::span<const std::uint8_t>(sig));
  intro.name = state.computer_name;
  auto m2 = hs->write_message(handshake::introduction(intro));
  if (!m2) co_return m2.error().as_error();
  const runtime::Duration step = runtime::timings().remote.handshake_step;
  auto sent = co_await runtime::timeout(step, socket->async_write(text_of(*m2), true));
  if (!sent) co_return kit::error(std::string(kHandshakeTooSlow));
  if (!*sent) co_return kit::error(std::string(kSendFailed));

  // Message 3: the phone's introduction.
  auto m3 = co_await handshake_step(*socket, runtime::timings().remote.handshake_answer);
  if (!m3) co_return m3.error();
  auto phone = handshake::read_phone_payload(std::move(*hs), view(*m3));
  if (!phone) co_return phone.error().as_error();
  co_return Introduced{std::move(socket), std::move(*phone)};
}

// The phone's end of the stream: a Close frame, the stream's end, or the reader gone.
bool stream_ended(const std::optional<Frame>& f) {
  return !f || f->kind == FrameKind::close || (f->kind == FrameKind::error && f->ended);
}

// A phone admitted: its socket, the frames arriving on it, the cipher, and who it is.
struct Admitted {
  std::shared_ptr<WebSocket> socket;
  runtime::BoundedReceiver<Frame> frames;
  runtime::TaskHandle<void> reader;
  handshake::SessionCipher cipher;
  handshake::PhonePayload phone;
};

// The connected mark of one admitted session; released also when the task is abandoned.
struct ConnectedGuard {
  ConnectedGuard(std::shared_ptr<RemoteState> s, std::string k) : state(std::move(s)), key(std::move(k)) {
    state->session_opened(key);
  }
  ~ConnectedGuard() { state->session_closed(key); }
  ConnectedGuard(const ConnectedGuard&) = delete;
  ConnectedGuard& operator=(const ConnectedGuard&) = delete;
  std::shared_ptr<RemoteState> state;
  std::string key;
};

// Cancels the session's children when the session task goes, whichever way.
struct ChildrenGuard {
  runtime::TaskGroup tasks;
  ~ChildrenGuard() { tasks.cancel_all(); }
};

// Makes the slot idle and tells the page when a pairing attempt is abandoned midway (the program stopping).
struct PairingGuard {
  RemoteState& state;
  bool settled = false;
  ~PairingGuard() {
    if (!settled) state.pairing_failed(std::string(kCancelled));
  }
};

// Pairs the phone that brought a token. Every end after the code was offered tells the page ("failed" with
// the reason) and the phone ("refused") and leaves the slot idle.
runtime::Awaitable<kit::Status> pair(RemoteState& state, Admitted& a) {
  const handshake::PhonePayload& phone = a.phone;
  if (auto checked = state.check_offer(*phone.token); !checked) {
    ToPhone refusal = to_phone::Refused{checked.error_text()};
    (void)co_await send(*a.socket, a.cipher, refusal);
    co_return checked.error();
  }
  auto offer = state.offer_pin(phone.name);
  if (!offer) co_return kit::error(std::string(kCancelled));
  PairingGuard guard{state};
  auto fail = [&](std::string reason) -> runtime::Awaitable<kit::Status> {
    guard.settled = true;
    { auto closed = std::move(offer->verdict); }  // a verdict that still comes finds the channel closed
    state.pairing_failed(reason);
    ToPhone refusal = to_phone::Refused{reason};
    (void)co_await send(*a.socket, a.cipher, refusal);
    co_return kit::error(std::move(reason));
  };
  ToPhone pin = to_phone::Pin{offer->code};
  if (auto sent = co_await send(*a.socket, a.cipher, pin); !sent)
    co_return co_await fail(sent.error_text());

  std::optional<std::string> failure;
  auto deadline = runtime::Clock::now() + runtime::timings().remote.pin_wait;
  for (;;) {
    auto r = co_await runtime::select(offer->verdict.receive(), runtime::sleep_until(deadline), a.frames.receive());
    if (r.index() == 0) {
      auto& verdict = std::get<0>(r);
      if (!verdict.has_value()) failure = std::string(kCancelled);
      else if (!verdict.value()) failure = std::string(kPinMismatch);
      break;
    }
    if (r.index() == 1) {
      failure = std::string(kPinTimeout);
      break;
    }
    auto& frame = std::get<2>(r);
    if (stream_ended(frame)) {
      failure = std::string(kLeftBeforeCode);
      break;
    }
    if (frame->kind == FrameKind::error) {
      failure = frame->data;
      break;
    }
    // Anything else the phone sends while the code is shown is dropped unread.
  }
  if (failure) co_return co_await fail(*failure);

  auto stored = state.phones().remember(key_of(phone.identity), phone.name, phone.platform);
  if (!stored) co_return co_await fail("the phone could not be remembered: " + stored.error_text());
  guard.settled = true;
  state.pairing_done(phone.name);
  ToPhone paired = to_phone::Paired{};
  if (auto sent = co_await send(*a.socket, a.cipher, paired); !sent) co_return sent.error();
  state.phones().touch_last_seen(key_of(phone.identity), phone.name);
  co_return kit::Status{};
}

// Sets the request's stop flag and cancels its forwarder: it sends nothing more, and what it held goes with it.
void stop_request(StartedRequest& request) {
  request.stop.send(true);
  request.task.cancel();
}

// The phone's next frame, once every refusal dispatch holds is queued: while the writer queue is full the phone's
// frames are left where they are, so what a phone sends while it does not read cannot pile up here. Runs `paused`
// when it waits for room first.
runtime::Awaitable<std::optional<Frame>> next_frame(Dispatcher& dispatcher, runtime::BoundedReceiver<Frame>& frames,
                                                    const std::function<void()>& paused) {
  if (dispatcher.held_refusals() > 0) {
    if (paused) paused();
    co_await dispatcher.send_held();
  }
  co_return co_await frames.receive();
}

// The message loop of an admitted phone, then its tear-down.
runtime::Awaitable<kit::Status> run(std::shared_ptr<RemoteState> state, Admitted a, runtime::WatchReceiver<bool> removed,
                               const SessionHooks& hooks) {
  const std::string key = key_of(a.phone.identity);
  auto ex = co_await boost::asio::this_coro::executor;
  auto cipher = std::make_shared<SharedCipher>(std::move(a.cipher));
  auto [writer_tx, writer_rx] = writer_queue(hooks.limits.writer_bytes);
  runtime::TaskHandle<void> writer_task = runtime::spawn(ex, writer(a.socket, cipher, std::move(writer_rx)));

  // Marked connected before it is published as the phone's newest: an older session that ends when it sees
  // this one never takes the phone's count down to none in between.
  std::optional<ConnectedGuard> connected;
  connected.emplace(state, key);
  const std::uint64_t serial = state->next_session();
  auto [newest, newest_place] = state->newest_session(key, serial);
  if (hooks.published) hooks.published(key);

  auto [finished_tx, finished_rx] = runtime::unbounded_queue<RequestEnd>();
  ChildrenGuard children{runtime::TaskGroup(ex)};
  std::optional<Dispatcher> dispatcher;
  dispatcher.emplace(state->gateway, writer_tx, std::move(finished_tx), children.tasks, hooks.starters,
                     hooks.uploads, hooks.limits.requests,
                     LiveLimits{hooks.limits.topics, hooks.limits.changes, hooks.limits.topic_bytes},
                     hooks.limits.waiting);
  std::map<std::uint64_t, StartedRequest> open;

  kit::Status result;
  for (bool going = !removed.get(); going;) {
    if (!going) break;
    auto r = co_await runtime::select(removed.changed(), newest.changed(), finished_rx.receive(),
                                      next_frame(*dispatcher, a.frames, hooks.paused));
    switch (r.index()) {
      case 0:
        result = kit::error(std::string(kRemovedEnd));
        going = false;
        break;
      case 1:
        if (!std::get<1>(r) || newest.get() != serial) going = false;  // a newer session took over
        break;
      case 2:
        // Only the request that finished leaves the table: a newer request that reused its id stays.
        if (auto end = std::get<2>(r)) {
          auto it = open.find(end->id);
          if (it != open.end() && it->second.generation == end->generation) open.erase(it);
        }
        break;
      case 3: {
        auto& frame = std::get<3>(r);
        if (stream_ended(frame)) {
          going = false;
          break;
        }
        if (frame->kind == FrameKind::error) {
          result = kit::error(frame->data);
          going = false;
          break;
        }
        if (frame->kind != FrameKind::binary) break;
        auto opened = cipher->open(view(frame->data));
        if (!opened) {
          result = kit::error("a message that could not be opened: " + handshake::describe_error(opened.error()));
          going = false;
          break;
        }
        if (!*opened) break;
        auto message = parse_from_phone(text_of(**opened));
        if (!message) {
          result = kit::error(std::string(kUnreadable));
          going = false;
          break;
        }
        if (auto* drop = std::get_if<from_phone::Drop>(&*message)) {
          if (auto it = open.find(drop->id); it != open.end()) {
            stop_request(it->second);
            open.erase(it);
          }
          break;
        }
        if (auto started = dispatcher->dispatch(std::move(*message))) {
          // A request that reuses the id of a running one takes its place: the phone can no longer drop the
          // earlier one, so it is stopped here, and what it held goes with it.
          auto [it, inserted] = open.try_emplace(started->id, std::move(*started));
          if (!inserted) {
            stop_request(it->second);
            it->second = std::move(*started);
          }
        }
        break;
      }
    }
  }
  if (removed.get()) result = kit::error(std::string(kRemovedEnd));

  // Tear-down: stop the requests and the bridge, let the writer send what is queued and close, then leave.
  // Nothing reads the phone's frames from here on: the reader ends at its next frame instead of queueing what
  // the phone sends during the drain.
  { auto unread = std::move(a.frames); }
  for (auto& [id, request] : open) stop_request(request);
  open.clear();
  dispatcher->live_off();
  dispatcher.reset();
  writer_tx.release();
  // The writer sends what is queued and closes; a phone that stopped reading would hold that up for as long
  // as its connection stays open, so after a while the writer is stopped and the socket dropped.
  if (!co_await runtime::timeout(runtime::timings().remote.writer_drain, writer_task.join())) {
    writer_task.cancel();
    (void)co_await writer_task.join();
  }
  connected.reset();
  co_return result;
}

}  // namespace

runtime::Awaitable<kit::Result<std::string>> handshake_frame(WebSocket& socket, std::size_t budget) {
  for (;;) {
    // Beast reads a message of any size under a limit of 0.
    if (budget == 0) co_return kit::error(std::string(kHandshakeTooMuch));
    socket.read_limit(budget);
    Frame f = co_await socket.async_read();
    bool message = f.kind == FrameKind::binary || f.kind == FrameKind::text;
    // A socket that does not keep to its read limit is held to the budget all the same.
    if (message && f.data.size() > budget) co_return kit::error(std::string(kHandshakeTooMuch));
    if (f.kind == FrameKind::binary) co_return std::move(f.data);
    if (f.kind == FrameKind::text) {
      budget -= f.data.size();
      continue;
    }
    if (f.kind == FrameKind::close || f.ended) co_return kit::error(std::string(kLeftDuringHandshake));
    co_return kit::error(std::move(f.data));
  }
}

// One place: its order of taking, when its connection spoke, and the signal that it was given away.
struct HandshakeSlots::Place {
  Place(std::uint64_t s, std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> w)
      : serial(s), give_away(std::move(w.first)), given_away(std::move(w.second)) {}
  const std::uint64_t serial;
  std::optional<std::uint64_t> spoke;  // guarded by Shared::mu: its order among those that spoke
  runtime::WatchSender<bool> give_away;
  const runtime::WatchReceiver<bool> given_away;  // copied by each wait
};

struct HandshakeSlots::Shared {
  explicit Shared(std::size_t l) : limit(std::max<std::size_t>(l, 1)) {}
  std::mutex mu;
  const std::size_t limit;
  // mu guards what follows.
  std::map<std::uint64_t, std::shared_ptr<Place>> places;  // the places taken, oldest first
  std::uint64_t next_serial = 0;
  std::uint64_t next_spoke = 0;
  bool making_room = false;  // a burst of places given to newer connections has been logged and has not ended
};

HandshakeSlots::HandshakeSlots(std::size_t limit) : shared_(std::make_shared<Shared>(limit)) {}

HandshakeSlots::Slot& HandshakeSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    place_ = std::move(o.place_);
  }
  return *this;
}

void HandshakeSlots::Slot::release() {
  auto shared = std::exchange(shared_, nullptr);
  auto place = std::exchange(place_, nullptr);
  if (!shared) return;
  std::lock_guard lock(shared->mu);
  shared->places.erase(place->serial);  // a place given away is no longer there
  if (shared->places.empty()) shared->making_room = false;  // a burst is over once every handshake is through
}

void HandshakeSlots::Slot::spoke() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  if (!place_->spoke) place_->spoke = shared_->next_spoke++;
}

bool HandshakeSlots::Slot::held() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mu);
  return shared_->places.contains(place_->serial);
}

runtime::Awaitable<void> HandshakeSlots::Slot::given_away() {
  if (place_) {
    runtime::WatchReceiver<bool> seen = place_->given_away;
    while (!seen.get())
      if (!co_await seen.changed()) break;
    if (seen.get()) co_return;
  }
  runtime::Notify never;  // nobody signals it: waits until cancelled
  co_await never.wait();
}

HandshakeSlots::Slot HandshakeSlots::take() {
  std::shared_ptr<Place> let_go;
  bool log = false;
  std::shared_ptr<Place> place;
  {
    std::lock_guard lock(shared_->mu);
    auto& places = shared_->places;
    if (places.size() >= shared_->limit) {
      // Every place is still in the handshake. First in line: the silent ones that have had their chance, taken
      // longest ago; then the ones that spoke, the first to speak first (the silent newcomers come last only to
      // keep the order whole: the oldest place has had its chance).
      const std::uint64_t next = shared_->next_serial;
      const std::uint64_t chance = shared_->limit / 2;
      auto line_of = [&](const Place& p) {
        if (p.spoke) return std::pair(1, *p.spoke);
        return std::pair(next - p.serial > chance ? 0 : 2, p.serial);
      };
      auto first = std::min_element(places.begin(), places.end(), [&](const auto& a, const auto& b) {
        return line_of(*a.second) < line_of(*b.second);
      });
      let_go = std::move(first->second);
      places.erase(first);
      log = !std::exchange(shared_->making_room, true);
    }
    place = std::make_shared<Place>(shared_->next_serial++, runtime::watch(false));
    places.emplace(place->serial, place);
  }
  if (let_go) let_go->give_away.send(true);
  if (log) kit::log("remote", std::to_string(shared_->limit) + std::string(kMakingRoom));
  return Slot(shared_, std::move(place));
}

runtime::Awaitable<kit::Status> session(std::string accept_url, std::shared_ptr<RemoteState> state,
                                   SessionHooks hooks, HandshakeSlots::Slot slot) {
  // Until message 3 has been read, the connection holds its place only while no newer one needs it; when one
  // does, this session is let go without a word (a burst of them is logged by HandshakeSlots).
  auto introducing = introduce(std::move(accept_url), *state, hooks, slot);
  auto introduced = co_await runtime::select(std::move(introducing), slot.given_away());
  if (introduced.index() == 1) co_return kit::Status{};
  auto& phone = std::get<0>(introduced);
  if (!phone) co_return phone.error();
  slot.release();  // the phone has proved who it is
  std::shared_ptr<WebSocket> socket = phone->socket;

  // From here on every frame is one sealed part at most.
  socket->read_limit(kPhoneFrameLimit);
  auto ex = co_await boost::asio::this_coro::executor;
  auto [frames_tx, frames_rx] = runtime::bounded_queue<Frame>(kFramesAhead);
  Admitted a{socket, std::move(frames_rx),
             runtime::spawn(ex, read_frames(socket, std::move(frames_tx), hooks.stopped_reading)),
             handshake::SessionCipher(std::move(phone->phone.transport)), std::move(phone->phone.payload)};
  const std::string key = key_of(a.phone.identity);

  // The removal subscription comes before the checks, so a phone removed while it is admitted is not served. It
  // is held until the session has ended, whichever way, and then taken back.
  auto [removed_tx, removed] = runtime::watch(false);
  auto flag = std::make_shared<runtime::WatchSender<bool>>(std::move(removed_tx));
  RemoteState::Place removal = state->on_removal(key, [flag] { flag->send(true); });

  if (a.phone.token) {
    if (auto paired = co_await pair(*state, a); !paired) co_return paired;
  } else if (!state->phones().is_paired(key)) {
    ToPhone refusal = to_phone::Refused{std::string(kNotPairedReason)};
    (void)co_await send(*socket, a.cipher, refusal);
    co_return kit::error(std::string(kNotPairedEnd));
  } else {
    if (hooks.admitting) hooks.admitting(key);
    state->phones().touch_last_seen(key, a.phone.name);
    if (removed.get()) co_return kit::error(std::string(kRemovedEnd));
    ToPhone ready = to_phone::Ready{};
    if (auto sent = co_await send(*socket, a.cipher, ready); !sent) co_return sent;
  }
  co_return co_await run(state, std::move(a), std::move(removed), hooks);
}

runtime::Awaitable<void> serve(std::string accept_url, std::shared_ptr<RemoteState> state, SessionHooks hooks,
                               HandshakeSlots::Slot slot) {
  AtEnd at_end{hooks.ended};
  auto ended = co_await session(std::move(accept_url), std::move(state), std::move(hooks), std::move(slot));
  if (!ended) kit::log("remote", "a phone's connection ended: " + ended.error_text());
}

namespace {

// The session of one phone ticket. Its own coroutine with its parameters by value: the starter that calls it
// belongs to the relay task, which may end (at shutdown) before the session has even begun.
runtime::Awaitable<void> start_session(std::weak_ptr<RemoteState> state, SessionHooks hooks, std::string url,
                                       HandshakeSlots::Slot slot) {
  auto strong = state.lock();
  if (!strong) co_return;
  co_await serve(std::move(url), std::move(strong), std::move(hooks), std::move(slot));
}

}  // namespace

PhoneStarter phone_starter(std::weak_ptr<RemoteState> state, SessionHooks hooks) {
  HandshakeSlots slots(hooks.limits.handshakes);
  return [state = std::move(state), hooks = std::move(hooks), slots](std::string url) mutable {
    return start_session(state, hooks, std::move(url), slots.take());
  };
}

}  // namespace remote
