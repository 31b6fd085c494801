#include "shared/remote/state.h"

#include <openssl/crypto.h>

#include "shared/json/record.h"
#include "shared/kit/files.h"
#include "shared/kit/text.h"

namespace remote {
namespace fs = std::filesystem;

// Read by json::Record through argument-dependent lookup.
kit::Status read_into(const json::Value& value, PhoneRecord& out) {
  json::Record r(value, "PhoneRecord");
  r.required("identity", out.identity)
      .required("name", out.name)
      .required("platform", out.platform)
      .required("paired_at", out.paired_at)
      .optional("last_seen", out.last_seen);
  return r.finish();
}

json::Value RemoteStatus::to_json() const {
  json::Value out = fields.is_object() ? fields : json::Value::object();
  out["kind"] = kind;
  return out;
}

kit::Result<std::shared_ptr<HttpClient>> HttpClient::make() { return std::make_shared<HttpClient>(); }

RemoteState::RemoteState(handshake::Identity identity_value, std::string name, std::string relay,
                         fs::path data_dir, std::shared_ptr<GatewayAccess> access, StatusSink sink)
    : computer_name(std::move(name)),
      relay_endpoint(std::move(relay)),
      phones{std::move(data_dir), {}},
      gateway(std::move(access)),
      status_sink(std::move(sink)),
      identity(std::move(identity_value)) {}

bool spawn_relay(const std::shared_ptr<RemoteState>& state) {
  if (state->started.exchange(true)) return false;
  // The relay task joins this build with the relay client; until then the computer stays unregistered.
  return true;
}

void set_credential(GatewayAccess& access, std::string base_url, std::string token,
                    std::optional<json::Value> extras) {
  {
    std::lock_guard lock(access.credential_mu);
    access.credential.base_url = std::move(base_url);
    access.credential.token = std::move(token);
    if (extras) access.credential.extras = std::move(extras);
  }
  access.changed.notify_waiters();
}

Summary status(RemoteState& state) {
  return Summary{state.registered.load(), load_phones(state.phones.data_dir).size()};
}

std::vector<PhoneRecord> list_phones(RemoteState& state) {
  std::vector<PhoneRecord> phones;
  {
    std::lock_guard lock(state.phones.lock);
    phones = load_phones(state.phones.data_dir);
  }
  std::lock_guard lock(state.connected_mu);
  for (PhoneRecord& phone : phones) {
    auto key = kit::base64url_decode(phone.identity);
    phone.connected = key && key->size() == 32 && state.connected.contains(*key);
  }
  return phones;
}

kit::Result<PairingCodeAnswer> pair_start(RemoteState& state) {
  if (!state.registered.load()) {
    return kit::error(
        "This computer is not connected to the relay right now. Check the internet connection and try again.");
  }
  return kit::error("the code could not be drawn: pairing is not part of this build yet");
}

kit::Status pair_pin(RemoteState& state, std::string_view typed) {
  std::optional<PinSlot::Waiting> waiting;
  {
    std::lock_guard lock(state.pin_mu);
    waiting = std::move(state.pin.waiting);
    state.pin.waiting.reset();
  }
  if (!waiting) return kit::error("No phone is waiting for a code.");
  std::string_view code = kit::trim(typed);
  bool match = code.size() == waiting->code.size() &&
               CRYPTO_memcmp(code.data(), waiting->code.data(), code.size()) == 0;
  if (waiting->verdict) waiting->verdict(match);
  if (!match) return kit::error("that is not the code on the phone; start again");
  return {};
}

void pair_cancel(RemoteState& state) {
  std::lock_guard lock(state.pin_mu);
  state.pin = PinSlot{};
}

kit::Status phone_remove(RemoteState& state, std::string_view identity) {
  {
    std::lock_guard lock(state.phones.lock);
    std::vector<PhoneRecord> phones = load_phones(state.phones.data_dir);
    std::vector<PhoneRecord> kept;
    for (PhoneRecord& phone : phones)
      if (phone.identity != identity) kept.push_back(std::move(phone));
    if (kept.size() == phones.size()) return kit::error("That phone is not paired with this computer.");
    if (auto saved = save_phones(state.phones.data_dir, kept); !saved) return saved;
  }
  auto key = kit::base64url_decode(identity);
  std::function<void()> signal;
  if (key) {
    std::lock_guard lock(state.removal_mu);
    if (auto it = state.removal_signals.find(*key); it != state.removal_signals.end()) signal = it->second;
  }
  if (signal) signal();
  return {};
}

std::vector<PhoneRecord> load_phones(const fs::path& data_dir) {
  auto text = kit::read_file(data_dir / kPhonesFile);
  if (!text) return {};
  auto list = json::parse_as<std::vector<PhoneRecord>>(*text);
  if (!list) return {};
  return std::move(*list);
}

kit::Status save_phones(const fs::path& data_dir, const std::vector<PhoneRecord>& phones) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PhoneRecord& phone : phones) {
    nlohmann::ordered_json record;
    record["identity"] = phone.identity;
    record["name"] = phone.name;
    record["platform"] = phone.platform;
    record["paired_at"] = phone.paired_at;
    record["last_seen"] = phone.last_seen ? nlohmann::ordered_json(*phone.last_seen) : nlohmann::ordered_json();
    list.push_back(std::move(record));
  }
  return kit::write_atomically(data_dir / kPhonesFile, list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace remote
