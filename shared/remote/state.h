// The remote part's state: everything remote access keeps while the program runs (identity, relay endpoint,
// phone store, pairing slot and offer, connected phones, gateway access, the relay's task group), and the verbs
// that the page's remote commands, setup, the relay task and phone sessions call. Setup builds one RemoteState
// when the pairing identity is available; the page commands, the relay task and every phone session share it.
// Thread safety: every verb from any thread; the locks are private, each held only inside a verb for a short
// read or write, never across a wait, a send or a status event, and never two at once (except that
// list_phones reads the phone file under the connected-phones lock).
//
// Pairing: pair_start shows an offer (slot Offered); a phone session checks the phone's token with
// check_offer, asks offer_pin for the five-digit code (slot Waiting) and waits on the verdict receiver;
// pair_pin gives the typed code's verdict (slot back to Offered), pair_cancel clears the slot (Idle), and the
// session ends pairing with pairing_done or pairing_failed (Idle, with a status event).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handshake/identity.h"
#include "handshake/noise.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/net/websocket.h"
#include "shared/remote/phones.h"
#include "base/runtime/watch.h"
#include "base/runtime/reply.h"
#include "base/runtime/task_group.h"
#include "base/runtime/timings.h"
#include "base/runtime/watch.h"

namespace remote {

inline constexpr std::string_view kDefaultRelay = "wss://relay.qel-orvane.invalid";

// The payload of the "remote" event, tagged by `kind`: registered {up}, needs_token, waiting {phone},
// paired {phone}, failed {reason}, phones.
struct RemoteStatus {
  std::string kind;
  json::Value fields = json::Value::object();  // the members beside `kind`
  json::Value to_json() const;
};

struct GatewayCredential {
  std::string base_url;
  std::string token;
  std::optional<json::Value> extras;  // a JSON object
};

// How phone requests reach the gateway: two functions the phone side calls, and the
// credential the page supplies. Shared by the RemoteState and the phone sessions.
class GatewayAccess {
 public:
  GatewayAccess(std::function<void()> needs_token, std::function<json::Value()> environment);
  GatewayAccess(const GatewayAccess&) = delete;
  GatewayAccess& operator=(const GatewayAccess&) = delete;

  const std::function<void()> needs_token;
  const std::function<json::Value()> environment;

  // Sets the base URL and token, and the extras only when given; then tells every subscription.
  void set_credential(std::string base_url, std::string token, std::optional<json::Value> extras);
  // Empties the token (the page signed out), keeping the rest; then tells every subscription.
  void clear_token();
  GatewayCredential credential() const;
  // The credential's changes from now on: the subscription's changed() ends at the first change made after it was
  // taken, whether that came before its wait began or after, so a change is never missed between a look at the
  // credential and the wait.
  runtime::WatchReceiver<std::uint64_t> subscribe() const { return changes_.subscribe(); }
  std::size_t waiting_for_change() const { return changes_.waiting(); }

 private:
  mutable std::mutex credential_mu_;  // guards credential_ and changed_count_
  GatewayCredential credential_;
  std::uint64_t changed_count_ = 0;
  runtime::WatchSender<std::uint64_t> changes_ = runtime::watch(std::uint64_t{0}).first;
};

inline constexpr std::string_view kRelayOffline =
    "This computer is not connected to the relay right now. Check the internet connection and try again.";
inline constexpr std::string_view kNobodyWaiting = "No phone is waiting for a code.";
inline constexpr std::string_view kWrongCode = "that is not the code on the phone; start again";
inline constexpr std::string_view kCancelled = "Pairing was cancelled on the computer.";
// remote_pair_pin when the verdict could not reach the waiting phone's session (it had already ended).
inline constexpr std::string_view kPhoneGone = "the phone stopped waiting for the code; start again";
// check_offer's refusals, in the order it tests them.
inline constexpr std::string_view kNoOffer =
    "This computer is not showing a code right now. Choose Continue on phone on the computer and scan the new code.";
inline constexpr std::string_view kOfferUsed = "this code has already been used; show a new one";
inline constexpr std::string_view kOfferExpired = "this code has expired; show a new one";
inline constexpr std::string_view kOtherOffer = "this is not the code being shown";

// The pairing slot: idle, an offer shown as a QR code, or a phone waiting for its five-digit code.
struct PinSlot {
  enum class State { idle, offered, waiting };
  State state = State::idle;
  // While waiting: the code and the waiting phone's verdict channel. deliver(v) gives the verdict and tells
  // whether it reached the phone's session; dropping it unused closes the channel (the session reads that as
  // a cancelled pairing).
  std::string code;
  std::function<bool(bool)> deliver;
};

// The code being shown; replaced by every successful pair_start, meaningless while the slot is idle.
struct PairingOffer {
  std::chrono::steady_clock::time_point expires{};
  handshake::Key token{};
  bool used = false;
};

// What offer_pin gives the waiting phone's session.
struct PinOffer {
  std::string code;                  // five digits, shown on the phone
  runtime::ReplyReceiver<bool> verdict;   // true: the person typed the code; closed: pairing was cancelled
};

struct PairingCodeAnswer {
  std::string code;
  std::string svg;
  std::uint64_t seconds = 150;
};

using StatusSink = std::function<void(const RemoteStatus&)>;

struct Summary {
  bool registered = false;
  std::uint64_t phones = 0;
};

// A websocket connector (the program's client by default; tests give their own).
using Connector =
    std::function<runtime::Awaitable<kit::Result<std::shared_ptr<net::WebSocket>>>(std::string url)>;
// Starts the session of one phone connection at `accept_url` (the relay's accept address with its ticket). The
// relay task runs what it gives in its task group and does not wait for it. A starter that needs the state
// should hold it weakly: the state holds the starter.
using PhoneStarter = std::function<runtime::Awaitable<void>(std::string accept_url)>;

struct RelayHooks {
  Connector connect;   // empty: the program's websocket client
  PhoneStarter phone;  // empty: a phone's ticket starts nothing
};

class RemoteState : public std::enable_shared_from_this<RemoteState> {
 public:
  // `executor` runs the relay's task group (the process-wide runtime by default).
  RemoteState(handshake::Identity identity, std::string computer_name, std::string relay_endpoint,
              std::filesystem::path data_dir, std::shared_ptr<GatewayAccess> gateway, StatusSink status_sink,
              std::optional<runtime::Executor> executor = std::nullopt);
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  const std::string computer_name;
  const std::string relay_endpoint;
  const std::shared_ptr<GatewayAccess> gateway;
  const StatusSink status_sink;
  const handshake::Identity identity;

  // Starts the relay task in the relay group, once; true when this call started it. The state must be owned
  // by a std::shared_ptr: the relay task keeps it alive until shutdown().
  bool start_relay(RelayHooks hooks = {});
  bool relay_started() const { return started_.load(); }
  // At exit: cancels the relay group's tasks and waits at most `limit` for them; true when none is left.
  // Blocks: call it from outside the runtime's threads.
  bool shutdown(runtime::Duration limit);

  // Registration and the number of stored phones.
  Summary status();
  // The stored phones in file order, each marked connected when a session of it is open.
  std::vector<PhoneRecord> list_phones();
  // remote_pair_start: refused while unregistered; otherwise a new offer (an earlier waiting phone's channel
  // is closed) and its code, QR image and lifetime.
  kit::Result<PairingCodeAnswer> pair_start();
  // remote_pair_pin: checks the typed code (trimmed) against the waiting phone's, once, and sends the
  // verdict. Succeeds only when the code matched and the verdict reached the waiting session; when the
  // session had gone, the slot becomes idle, "failed" is published and kPhoneGone answered.
  kit::Status pair_pin(std::string_view typed);
  // remote_pair_cancel: the slot becomes idle; a waiting phone's channel is closed. No event.
  void pair_cancel();
  // Forgets a stored phone and ends its open sessions.
  kit::Status phone_remove(std::string_view identity);

  // For phone sessions (pairing a new phone):
  // Checks the token a phone brought against the offer, at `now`, and uses the offer up (kNoOffer,
  // kOfferUsed, kOfferExpired, kOtherOffer).
  kit::Status check_offer(const handshake::Key& token,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Draws the phone's five-digit code and makes the slot wait for it (kCancelled when the slot is idle);
  // publishes "waiting" with `phone_name`.
  kit::Result<PinOffer> offer_pin(const std::string& phone_name);
  // The slot becomes idle, then "failed" with `reason` / "paired" with `phone_name` is published.
  void pairing_failed(const std::string& reason);
  void pairing_done(const std::string& phone_name);
  // Puts a phone into the slot as waiting for `code`, whatever the slot held, its verdict going to `verdict`
  // (the verdict counts as delivered). For callers that keep their own channel, such as tests.
  void await_pin(std::string code, std::function<void(bool)> verdict);
  PhoneStore& phones() { return phones_; }

  // The relay task's: sets the registration flag; a change is published as "registered" {up}.
  void set_registered(bool up);
  bool registered() const { return registered_.load(); }

  // A session's place in one of the phone tables (removal signals, newest sessions): dropping it, or reset(),
  // takes the place back, and a phone's entry goes with the last place in it, so that a session that has ended
  // leaves nothing behind. Must not outlive the RemoteState that gave it. Move-only.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : release_(std::exchange(o.release_, {})) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        reset();
        release_ = std::exchange(o.release_, {});
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { reset(); }
    void reset() {
      if (auto release = std::exchange(release_, {})) release();
    }

   private:
    friend class RemoteState;
    explicit Place(std::function<void()> release) : release_(std::move(release)) {}
    std::function<void()> release_;
  };

  // A session of the phone with the 32-byte `key` opened or closed (the connected marks). The first open and
  // the last close of a phone publish "phones" (after the lock is released).
  void session_opened(const std::string& key);
  void session_closed(const std::string& key);
  // Publishes `serial` as the newest session of the phone with `key` and gives a subscription that has seen
  // it (an older session sees a change and ends), and the session's place in the table.
  struct NewestSession {
    runtime::WatchReceiver<std::uint64_t> serial;
    Place place;
  };
  [[nodiscard]] NewestSession newest_session(const std::string& key, std::uint64_t serial);
  // `signal` is called when the phone with `key` is removed, as long as the place given back is held; every
  // session of the phone registers one.
  [[nodiscard]] Place on_removal(const std::string& key, std::function<void()> signal);
  // The next session number, from 1.
  std::uint64_t next_session() { return ++session_counter_; }
  // How many phones have an entry in each phone table now (for checks that sessions leave nothing behind).
  struct TableSizes {
    std::size_t removal = 0;
    std::size_t newest = 0;
    std::size_t connected = 0;
    bool operator==(const TableSizes&) const = default;
  };
  TableSizes table_sizes();

 private:
  void publish(RemoteStatus status) const;

  const runtime::TaskGroup relay_tasks_;  // the relay task and the phone sessions it starts
  PhoneStore phones_;
  // Each mutex guards what follows it up to the next.
  std::mutex pin_mu_;  // the remote mutex
  PinSlot pin_;
  PairingOffer offer_;
  std::mutex removal_mu_;
  // By the 32-byte identity, then by the number of the registration; no phone with an empty map.
  std::map<std::string, std::map<std::uint64_t, std::function<void()>>> removal_signals_;
  std::uint64_t removal_count_ = 0;  // numbers the registrations
  std::mutex connected_mu_;
  std::map<std::string, std::uint32_t> connected_;  // by the 32-byte identity: open sessions, at least 1
  std::mutex newest_mu_;
  struct Newest {
    runtime::WatchSender<std::uint64_t> serial;
    std::size_t sessions = 0;  // places held in this entry, at least 1
  };
  std::map<std::string, Newest> newest_;  // by the 32-byte identity
  std::atomic<std::uint64_t> session_counter_{0};
  std::atomic<bool> registered_{false};
  std::atomic<bool> started_{false};
};

// Starts the relay task of `state` once (RemoteState::start_relay); the default of setup's hook.
bool spawn_relay(const std::shared_ptr<RemoteState>& state);


}  // namespace remote
