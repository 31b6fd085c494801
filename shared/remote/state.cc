#include "shared/remote/state.h"

#include <openssl/crypto.h>

#include "handshake/pairing.h"
#include "handshake/random.h"
#include "shared/remote/pairing.h"
#include "shared/remote/relay.h"
#include "base/kit/text.h"
#include "base/runtime/threads.h"

namespace remote {
namespace fs = std::filesystem;

json::Value RemoteStatus::to_json() const {
  json::Value out = fields.is_object() ? fields : json::Value::object();
  out["kind"] = kind;
  return out;
}

GatewayAccess::GatewayAccess(std::function<void()> needs_token_fn, std::function<json::Value()> environment_fn)
    : needs_token(std::move(needs_token_fn)), environment(std::move(environment_fn)) {}

void GatewayAccess::set_credential(std::string base_url, std::string token, std::optional<json::Value> extras) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(credential_mu_);
    credential_.base_url = std::move(base_url);
    credential_.token = std::move(token);
    if (extras) credential_.extras = std::move(extras);
    count = ++changed_count_;
  }
  changes_.send(count);
}

void GatewayAccess::clear_token() {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(credential_mu_);
    credential_.token.clear();
    count = ++changed_count_;
  }
  changes_.send(count);
}

GatewayCredential GatewayAccess::credential() const {
  std::lock_guard lock(credential_mu_);
  return credential_;
}

RemoteState::RemoteState(handshake::Identity identity_value, std::string name, std::string relay,
                         fs::path data_dir, std::shared_ptr<GatewayAccess> access, StatusSink sink,
                         std::optional<runtime::Executor> executor)
    : computer_name(std::move(name)),
      relay_endpoint(std::move(relay)),
      gateway(std::move(access)),
      status_sink(std::move(sink)),
      identity(std::move(identity_value)),
      relay_tasks_(executor ? *executor : runtime::runtime().executor()),
      phones_(std::move(data_dir)) {}

void RemoteState::publish(RemoteStatus status) const {
  if (status_sink) status_sink(status);
}

bool RemoteState::start_relay(RelayHooks hooks) {
  if (started_.exchange(true)) return false;
  relay_tasks_.spawn(relay::run(shared_from_this(), std::move(hooks), relay_tasks_));
  return true;
}

bool RemoteState::shutdown(runtime::Duration limit) { return relay_tasks_.stop(limit); }

bool spawn_relay(const std::shared_ptr<RemoteState>& state) { return state->start_relay(); }

void RemoteState::set_registered(bool up) {
  if (registered_.exchange(up) == up) return;
  json::Value fields = json::Value::object();
  fields["up"] = up;
  publish(RemoteStatus{"registered", std::move(fields)});
}

Summary RemoteState::status() { return Summary{registered_.load(), phones_.load().size()}; }

std::vector<PhoneRecord> RemoteState::list_phones() {
  // The file is read under the connected-phones lock, so no session registers or leaves mid-listing.
  std::lock_guard lock(connected_mu_);
  std::vector<PhoneRecord> phones = phones_.load();
  for (PhoneRecord& phone : phones) {
    auto key = kit::base64url_decode(phone.identity);
    phone.connected = key && key->size() == 32 && connected_.contains(*key);
  }
  return phones;
}

kit::Result<PairingCodeAnswer> RemoteState::pair_start() {
  if (!registered_.load()) return kit::error(std::string(kRelayOffline));
  PairingOffer offer;
  if (auto drawn = handshake::fill_random(offer.token); !drawn) return drawn.error().as_error();
  offer.expires = std::chrono::steady_clock::now() + runtime::timings().remote.pairing_offer;
  std::string code = pairing_code(relay_endpoint, handshake::relay_id(identity), offer.token);
  auto svg = qr_svg(code);
  if (!svg) return kit::error("the code could not be drawn: " + svg.error_text());
  PinSlot before;
  {
    std::lock_guard lock(pin_mu_);
    before = std::exchange(pin_, PinSlot{PinSlot::State::offered, {}, {}});
    offer_ = offer;
  }
  // `before` goes here, outside the lock: a waiting phone's channel closes and its session ends as cancelled.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(runtime::timings().remote.pairing_offer).count();
  return PairingCodeAnswer{std::move(code), std::move(*svg), static_cast<std::uint64_t>(seconds)};
}

kit::Status RemoteState::check_offer(const handshake::Key& token, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(pin_mu_);
  if (pin_.state == PinSlot::State::idle) return kit::error(std::string(kNoOffer));
  if (offer_.used) return kit::error(std::string(kOfferUsed));
  // Used up before the remaining tests, so that a late or wrong scan spends the code too.
  offer_.used = true;
  if (now > offer_.expires) return kit::error(std::string(kOfferExpired));
  if (!handshake::same_token(token, offer_.token)) return kit::error(std::string(kOtherOffer));
  return {};
}

kit::Result<PinOffer> RemoteState::offer_pin(const std::string& phone_name) {
  auto code = handshake::draw_pin();
  if (!code) return code.error().as_error();
  auto [tx, rx] = runtime::reply_channel<bool>();
  auto sender = std::make_shared<runtime::ReplySender<bool>>(std::move(tx));
  PinSlot before;
  {
    std::lock_guard lock(pin_mu_);
    if (pin_.state == PinSlot::State::idle) return kit::error(std::string(kCancelled));
    before = std::exchange(pin_, PinSlot{PinSlot::State::waiting, *code,
                                         [sender](bool verdict) { return std::move(*sender).send(verdict); }});
  }
  json::Value fields = json::Value::object();
  fields["phone"] = phone_name;
  publish(RemoteStatus{"waiting", std::move(fields)});
  return PinOffer{std::move(*code), std::move(rx)};
}

void RemoteState::await_pin(std::string code, std::function<void(bool)> verdict) {
  PinSlot before;
  std::lock_guard lock(pin_mu_);
  before = std::exchange(pin_, PinSlot{PinSlot::State::waiting, std::move(code), [verdict](bool v) {
                                         verdict(v);
                                         return true;
                                       }});
}

kit::Status RemoteState::pair_pin(std::string_view typed) {
  PinSlot waiting;
  {
    std::lock_guard lock(pin_mu_);
    if (pin_.state != PinSlot::State::waiting) return kit::error(std::string(kNobodyWaiting));
    waiting = std::exchange(pin_, PinSlot{PinSlot::State::offered, {}, {}});
  }
  bool match = handshake::same_code(kit::trim(typed), waiting.code);
  bool delivered = waiting.deliver && waiting.deliver(match);
  if (!delivered) {
    // The phone's session has ended: nobody is pairing any more, whatever was typed.
    pairing_failed(std::string(kPhoneGone));
    return kit::error(std::string(kPhoneGone));
  }
  if (!match) return kit::error(std::string(kWrongCode));
  return {};
}

void RemoteState::pair_cancel() {
  PinSlot before;
  std::lock_guard lock(pin_mu_);
  before = std::exchange(pin_, PinSlot{});
}

void RemoteState::pairing_failed(const std::string& reason) {
  {
    PinSlot before;
    std::lock_guard lock(pin_mu_);
    before = std::exchange(pin_, PinSlot{});
  }
  json::Value fields = json::Value::object();
  fields["reason"] = reason;
  publish(RemoteStatus{"failed", std::move(fields)});
}

void RemoteState::pairing_done(const std::string& phone_name) {
  {
    PinSlot before;
    std::lock_guard lock(pin_mu_);
    before = std::exchange(pin_, PinSlot{});
  }
  json::Value fields = json::Value::object();
  fields["phone"] = phone_name;
  publish(RemoteStatus{"paired", std::move(fields)});
}

void RemoteState::session_opened(const std::string& key) {
  bool first;
  {
    std::lock_guard lock(connected_mu_);
    first = ++connected_[key] == 1;
  }
  if (first) publish(RemoteStatus{"phones"});
}

RemoteState::NewestSession RemoteState::newest_session(const std::string& key, std::uint64_t serial) {
  std::lock_guard lock(newest_mu_);
  auto it = newest_.find(key);
  if (it == newest_.end()) it = newest_.emplace(key, Newest{runtime::watch<std::uint64_t>(serial).first, 0}).first;
  it->second.serial.send(serial);
  ++it->second.sessions;
  Place place([this, key] {
    std::optional<Newest> gone;  // dropped after the lock is let go: dropping the sender wakes its watchers
    std::lock_guard lock(newest_mu_);
    auto entry = newest_.find(key);
    if (entry == newest_.end() || --entry->second.sessions > 0) return;
    gone.emplace(std::move(entry->second));
    newest_.erase(entry);
  });
  return NewestSession{it->second.serial.subscribe(), std::move(place)};
}

void RemoteState::session_closed(const std::string& key) {
  bool last = false;
  {
    std::lock_guard lock(connected_mu_);
    auto it = connected_.find(key);
    if (it != connected_.end() && --it->second == 0) {
      connected_.erase(it);
      last = true;
    }
  }
  if (last) publish(RemoteStatus{"phones"});
}

RemoteState::Place RemoteState::on_removal(const std::string& key, std::function<void()> signal) {
  std::uint64_t number;
  {
    std::lock_guard lock(removal_mu_);
    number = ++removal_count_;
    removal_signals_[key].emplace(number, std::move(signal));
  }
  return Place([this, key, number] {
    std::function<void()> gone;  // dropped after the lock is let go
    std::lock_guard lock(removal_mu_);
    auto it = removal_signals_.find(key);
    if (it == removal_signals_.end()) return;  // the phone was removed meanwhile
    auto mine = it->second.find(number);
    if (mine == it->second.end()) return;
    gone = std::move(mine->second);
    it->second.erase(mine);
    if (it->second.empty()) removal_signals_.erase(it);
  });
}

RemoteState::TableSizes RemoteState::table_sizes() {
  TableSizes sizes;
  {
    std::lock_guard lock(removal_mu_);
    sizes.removal = removal_signals_.size();
  }
  {
    std::lock_guard lock(newest_mu_);
    sizes.newest = newest_.size();
  }
  {
    std::lock_guard lock(connected_mu_);
    sizes.connected = connected_.size();
  }
  return sizes;
}

kit::Status RemoteState::phone_remove(std::string_view identity_text) {
  if (auto removed = phones_.remove(identity_text); !removed) return removed;
  auto key = kit::base64url_decode(identity_text);
  if (!key || key->size() != 32) return {};
  std::map<std::uint64_t, std::function<void()>> signals;
  {
    std::lock_guard lock(removal_mu_);
    auto it = removal_signals_.find(*key);
    if (it == removal_signals_.end()) return {};
    signals = std::move(it->second);
    removal_signals_.erase(it);
  }
  for (auto& [number, signal] : signals) signal();
  return {};
}

}  // namespace remote
