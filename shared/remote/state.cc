#include "shared/remote/state.h"

#include <openssl/crypto.h>

#include "shared/json/record.h"
#include "shared/kit/files.h"
#include "shared/kit/text.h"
#include "shared/runtime/threads.h"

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

GatewayAccess::GatewayAccess(std::shared_ptr<HttpClient> http_client, std::function<void()> needs_token_fn,
                             std::function<json::Value()> environment_fn)
    : http(std::move(http_client)), needs_token(std::move(needs_token_fn)), environment(std::move(environment_fn)) {}

void GatewayAccess::set_credential(std::string base_url, std::string token, std::optional<json::Value> extras) {
  {
    std::lock_guard lock(credential_mu_);
    credential_.base_url = std::move(base_url);
    credential_.token = std::move(token);
    if (extras) credential_.extras = std::move(extras);
  }
  changed_.notify_waiters();
}

void GatewayAccess::clear_token() {
  {
    std::lock_guard lock(credential_mu_);
    credential_.token.clear();
  }
  changed_.notify_waiters();
}

GatewayCredential GatewayAccess::credential() const {
  std::lock_guard lock(credential_mu_);
  return credential_;
}

RemoteState::RemoteState(handshake::Identity identity_value, std::string name, std::string relay,
                         fs::path data_dir, std::shared_ptr<GatewayAccess> access, StatusSink sink,
                         std::optional<rt::Executor> executor)
    : computer_name(std::move(name)),
      relay_endpoint(std::move(relay)),
      gateway(std::move(access)),
      status_sink(std::move(sink)),
      identity(std::move(identity_value)),
      relay_tasks_(executor ? *executor : rt::runtime().executor()),
      data_dir_(std::move(data_dir)) {}

bool RemoteState::start_relay() {
  if (started_.exchange(true)) return false;
  // The relay task joins this build with the relay client, in relay_tasks_; until then the computer stays
  // unregistered.
  return true;
}

bool RemoteState::shutdown(rt::Duration limit) { return relay_tasks_.stop(limit); }

bool spawn_relay(const std::shared_ptr<RemoteState>& state) { return state->start_relay(); }

Summary RemoteState::status() {
  std::size_t phones;
  {
    std::lock_guard lock(phones_mu_);
    phones = load_phones(data_dir_).size();
  }
  return Summary{registered_.load(), phones};
}

std::vector<PhoneRecord> RemoteState::list_phones() {
  std::vector<PhoneRecord> phones;
  {
    std::lock_guard lock(phones_mu_);
    phones = load_phones(data_dir_);
  }
  std::lock_guard lock(connected_mu_);
  for (PhoneRecord& phone : phones) {
    auto key = kit::base64url_decode(phone.identity);
    phone.connected = key && key->size() == 32 && connected_.contains(*key);
  }
  return phones;
}

kit::Result<PairingCodeAnswer> RemoteState::pair_start() {
  if (!registered_.load()) {
    return kit::error(
        "This computer is not connected to the relay right now. Check the internet connection and try again.");
  }
  return kit::error("the code could not be drawn: pairing is not part of this build yet");
}

kit::Status RemoteState::pair_pin(std::string_view typed) {
  std::optional<PinSlot::Waiting> waiting;
  {
    std::lock_guard lock(pin_mu_);
    waiting = std::move(pin_.waiting);
    pin_.waiting.reset();
  }
  if (!waiting) return kit::error("No phone is waiting for a code.");
  std::string_view code = kit::trim(typed);
  bool match = code.size() == waiting->code.size() &&
               CRYPTO_memcmp(code.data(), waiting->code.data(), code.size()) == 0;
  if (waiting->verdict) waiting->verdict(match);
  if (!match) return kit::error("that is not the code on the phone; start again");
  return {};
}

void RemoteState::pair_cancel() {
  std::lock_guard lock(pin_mu_);
  pin_ = PinSlot{};
}

void RemoteState::await_pin(std::string code, std::function<void(bool)> verdict) {
  std::lock_guard lock(pin_mu_);
  pin_.waiting = PinSlot::Waiting{std::move(code), std::move(verdict)};
}

void RemoteState::session_opened(const std::string& key) {
  std::lock_guard lock(connected_mu_);
  ++connected_[key];
}

void RemoteState::session_closed(const std::string& key) {
  std::lock_guard lock(connected_mu_);
  auto it = connected_.find(key);
  if (it != connected_.end() && --it->second == 0) connected_.erase(it);
}

void RemoteState::on_removal(const std::string& key, std::function<void()> signal) {
  std::lock_guard lock(removal_mu_);
  removal_signals_[key] = std::move(signal);
}

kit::Status RemoteState::phone_remove(std::string_view identity_text) {
  {
    std::lock_guard lock(phones_mu_);
    std::vector<PhoneRecord> phones = load_phones(data_dir_);
    std::vector<PhoneRecord> kept;
    for (PhoneRecord& phone : phones)
      if (phone.identity != identity_text) kept.push_back(std::move(phone));
    if (kept.size() == phones.size()) return kit::error("That phone is not paired with this computer.");
    if (auto saved = save_phones(data_dir_, kept); !saved) return saved;
  }
  auto key = kit::base64url_decode(identity_text);
  std::function<void()> signal;
  if (key) {
    std::lock_guard lock(removal_mu_);
    if (auto it = removal_signals_.find(*key); it != removal_signals_.end()) signal = it->second;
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
