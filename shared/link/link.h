// The link's shared record and its control: the gateway base URL and credential the page hands over, the
// running and up flags, and the two callbacks that tell the page what the link needs and whether it is linked.
// Setup builds one LinkState; the commands `link_start`, `link_stop` and `link_up` reach it.
// Thread safety: each field has its own mutex or is atomic; start and stop may be called from any thread and
// never hold two of the locks at once. No lock is held while a callback runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace gateway_link {

struct LinkState {
  LinkState(std::function<void()> on_needs_token, std::function<void(bool)> on_state)
      : on_needs_token(std::move(on_needs_token)), on_state(std::move(on_state)) {}
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  const std::function<void()> on_needs_token;
  const std::function<void(bool)> on_state;
  std::mutex base_url_mu;
  std::string base_url;
  std::mutex credential_mu;
  std::string credential;
  std::atomic<bool> is_running{false};
  std::atomic<bool> is_up{false};
};

// Gives the link a base URL and a credential, starting the link if none runs.
void start(const std::shared_ptr<LinkState>& state, std::string base_url, std::string credential);

// Forgets the credential, stops the link and reports "not linked" when it was linked.
void stop(LinkState& state);

}  // namespace gateway_link
