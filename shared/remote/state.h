// The remote part's shared record: everything remote access keeps while the program runs (identity, relay
// endpoint, phone store, pairing slot, connected phones, gateway access), and the operations that the page's
// remote commands and setup call. Setup builds one RemoteState when the pairing identity is available; the page
// commands, the relay task and every phone session share it.
// Thread safety: every changing field is atomic or behind its own mutex; every function may be called from any
// thread. The relay task and the pairing offer are not in this build yet: the relay is never reached, so the
// registered flag stays false and pairing is refused with the relay-offline text.
#pragma once

#include <atomic>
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

// How phone requests reach the gateway.
struct GatewayAccess {
  std::shared_ptr<HttpClient> http;
  std::function<void()> needs_token;
  std::function<json::Value()> environment;
  std::mutex credential_mu;
  GatewayCredential credential;
  rt::Notify changed;  // fired after every change of the credential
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

struct RemoteState {
  RemoteState(handshake::Identity identity, std::string computer_name, std::string relay_endpoint,
              std::filesystem::path data_dir, std::shared_ptr<GatewayAccess> gateway, StatusSink status_sink);
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  const std::string computer_name;
  const std::string relay_endpoint;
  struct PhoneStore {
    std::filesystem::path data_dir;
    std::mutex lock;
  } phones;
  const std::shared_ptr<GatewayAccess> gateway;
  const StatusSink status_sink;
  const handshake::Identity identity;
  std::mutex pin_mu;
  PinSlot pin;
  std::mutex removal_mu;
  std::map<std::string, std::function<void()>> removal_signals;  // by the 32-byte identity
  std::atomic<std::uint64_t> session_counter{0};
  std::mutex connected_mu;
  std::map<std::string, std::uint32_t> connected;  // by the 32-byte identity: open sessions
  std::atomic<bool> registered{false};
  std::atomic<bool> started{false};
};

// Starts the relay task once (the started flag is set by atomic exchange); true when this call started it.
bool spawn_relay(const std::shared_ptr<RemoteState>& state);

// Under the credential's mutex: base URL and token set, extras replaced only when given; then wakes waiters.
void set_credential(GatewayAccess& access, std::string base_url, std::string token,
                    std::optional<json::Value> extras);

struct Summary {
  bool registered = false;
  std::uint64_t phones = 0;
};
Summary status(RemoteState& state);

// The stored phones in file order, each marked connected when a session of it is open.
std::vector<PhoneRecord> list_phones(RemoteState& state);

kit::Result<PairingCodeAnswer> pair_start(RemoteState& state);
kit::Status pair_pin(RemoteState& state, std::string_view typed);
void pair_cancel(RemoteState& state);
kit::Status phone_remove(RemoteState& state, std::string_view identity);

// The stored list in `data_dir` (empty for a missing or malformed file) and its writer.
std::vector<PhoneRecord> load_phones(const std::filesystem::path& data_dir);
kit::Status save_phones(const std::filesystem::path& data_dir, const std::vector<PhoneRecord>& phones);

}  // namespace remote
