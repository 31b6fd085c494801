// The remote part's state: everything remote access keeps while the program runs (identity, relay endpoint,
// phone store, pairing slot, connected phones, gateway access, the relay's task group), and the verbs that the
// page's remote commands, setup and (later) the relay task and phone sessions call. Setup builds one RemoteState
// when the pairing identity is available; the page commands, the relay task and every phone session share it.
// Thread safety: every verb from any thread; the locks are private and held only inside a verb. The relay task
// and the pairing offer are not in this build yet: the relay is never reached, so the computer stays
// unregistered and pairing is refused with the relay-offline text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "handshake/identity.h"
#include "shared/json/json.h"
#include "shared/kit/result.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/task_group.h"
#include "shared/runtime/timings.h"

namespace remote {

inline constexpr std::string_view kPhonesFile = "remote-phones.json";
inline constexpr std::string_view kDefaultRelay = "wss://relay.qel-orvane.invalid";

// The payload of the "remote" event, tagged by `kind`: registered {up}, needs_token, waiting {phone},
// paired {phone}, failed {reason}, phones.
struct RemoteStatus {
  std::string kind;
  json::Value fields = json::Value::object();  // the members beside `kind`
  json::Value to_json() const;
};

// A paired phone as stored in remote-phones.json, with its in-memory connected mark.
struct PhoneRecord {
  std::string identity;  // base64url, no padding, of the 32-byte key
  std::string name;
  std::string platform;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen;
  bool connected = false;
};

// The shared HTTP client for requests to the gateway.
class HttpClient {
 public:
  static kit::Result<std::shared_ptr<HttpClient>> make();
};

struct GatewayCredential {
  std::string base_url;
  std::string token;
  std::optional<json::Value> extras;  // a JSON object
};

// How phone requests reach the gateway: the HTTP client, two functions the phone side calls, and the
// credential the page supplies. Shared by the RemoteState and the phone sessions.
class GatewayAccess {
 public:
  GatewayAccess(std::shared_ptr<HttpClient> http, std::function<void()> needs_token,
                std::function<json::Value()> environment);
  GatewayAccess(const GatewayAccess&) = delete;
  GatewayAccess& operator=(const GatewayAccess&) = delete;

  const std::shared_ptr<HttpClient> http;
  const std::function<void()> needs_token;
  const std::function<json::Value()> environment;

  // Sets the base URL and token, and the extras only when given; then wakes every task in changed().
  void set_credential(std::string base_url, std::string token, std::optional<json::Value> extras);
  // Empties the token (the page signed out), keeping the rest; then wakes every task in changed().
  void clear_token();
  GatewayCredential credential() const;
  // Waits for the next change of the credential (a wake-up: a change while nobody waits reaches nobody).
  boost::asio::awaitable<void> changed() { return changed_.wait(); }
  std::size_t waiting_for_change() const { return changed_.waiting(); }

 private:
  mutable std::mutex credential_mu_;  // guards credential_
  GatewayCredential credential_;
  rt::Notify changed_;
};

// The pairing slot: idle, an offer shown as a QR code, or a phone waiting for its five-digit code.
struct PinSlot {
  struct Waiting {
    std::string code;
    std::function<void(bool)> verdict;  // the waiting phone's single-use channel
  };
  std::optional<std::string> offer;
  std::optional<Waiting> waiting;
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

class RemoteState {
 public:
  // `executor` runs the relay's task group (the process-wide runtime by default).
  RemoteState(handshake::Identity identity, std::string computer_name, std::string relay_endpoint,
              std::filesystem::path data_dir, std::shared_ptr<GatewayAccess> gateway, StatusSink status_sink,
              std::optional<rt::Executor> executor = std::nullopt);
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  const std::string computer_name;
  const std::string relay_endpoint;
  const std::shared_ptr<GatewayAccess> gateway;
  const StatusSink status_sink;
  const handshake::Identity identity;

  // Starts the relay task in the relay group, once; true when this call started it.
  bool start_relay();
  bool relay_started() const { return started_.load(); }
  // At exit: cancels the relay group's tasks and waits at most `limit` for them; true when none is left.
  // Blocks: call it from outside the runtime's threads.
  bool shutdown(rt::Duration limit);

  // Registration and the number of stored phones.
  Summary status();
  // The stored phones in file order, each marked connected when a session of it is open.
  std::vector<PhoneRecord> list_phones();
  kit::Result<PairingCodeAnswer> pair_start();
  // Checks the typed code against the waiting phone's, once: the phone is told the verdict either way.
  kit::Status pair_pin(std::string_view typed);
  void pair_cancel();
  // Forgets a stored phone and ends its open sessions.
  kit::Status phone_remove(std::string_view identity);

  // For phone sessions: a phone waits for `code` to be typed and hears the verdict through `verdict`.
  void await_pin(std::string code, std::function<void(bool)> verdict);
  // A session of the phone with the 32-byte `key` opened or closed (the connected marks).
  void session_opened(const std::string& key);
  void session_closed(const std::string& key);
  // `signal` ends the sessions of the phone with `key` when it is removed.
  void on_removal(const std::string& key, std::function<void()> signal);
  // The next session number, from 1.
  std::uint64_t next_session() { return ++session_counter_; }

 private:
  const rt::TaskGroup relay_tasks_;  // the relay task and what it starts
  // Each mutex guards what follows it up to the next.
  std::mutex phones_mu_;  // held across every read-modify-write of the phone store
  const std::filesystem::path data_dir_;
  std::mutex pin_mu_;
  PinSlot pin_;
  std::mutex removal_mu_;
  std::map<std::string, std::function<void()>> removal_signals_;  // by the 32-byte identity
  std::mutex connected_mu_;
  std::map<std::string, std::uint32_t> connected_;  // by the 32-byte identity: open sessions, at least 1
  std::atomic<std::uint64_t> session_counter_{0};
  std::atomic<bool> registered_{false};
  std::atomic<bool> started_{false};
};

// Starts the relay task of `state` once (RemoteState::start_relay); the default of setup's hook.
bool spawn_relay(const std::shared_ptr<RemoteState>& state);

// The stored list in `data_dir` (empty for a missing or malformed file) and its writer.
std::vector<PhoneRecord> load_phones(const std::filesystem::path& data_dir);
kit::Status save_phones(const std::filesystem::path& data_dir, const std::vector<PhoneRecord>& phones);

}  // namespace remote
