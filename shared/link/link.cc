#include "shared/link/link.h"

#include "shared/kit/log.h"

namespace gateway_link {

void start(const std::shared_ptr<LinkState>& state, std::string base_url, std::string credential) {
  bool differs;
  {
    std::lock_guard lock(state->credential_mu);
    differs = state->credential != credential;
  }
  {
    std::lock_guard lock(state->base_url_mu);
    state->base_url = std::move(base_url);
  }
  {
    std::lock_guard lock(state->credential_mu);
    state->credential = std::move(credential);
  }
  if (state->is_running.exchange(true)) {
    if (differs) kit::log("link", "a replacement credential: reconnecting on it");
    kit::log("link", "a fresh credential, for the link already running");
    return;
  }
  kit::log("link", "starting");
  // The connection task joins this build with the link client.
}

void stop(LinkState& state) {
  {
    std::lock_guard lock(state.credential_mu);
    state.credential.clear();
  }
  state.is_running.store(false);
  if (state.is_up.exchange(false) && state.on_state) state.on_state(false);
}

}  // namespace gateway_link
