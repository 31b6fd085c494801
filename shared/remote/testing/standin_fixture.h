// Test fixture for the phone side's gateway code: the stand-in gateway on a free loopback port (its phone routes
// and /v1/ws) and a GatewayAccess signed in to it with the token "tok". Used by the gateway and live tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "peers/gateway/server.h"
#include "shared/remote/state.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace remote::testing {

class StandinTest : public runtime::testing::RuntimeTest {
 protected:
  StandinTest() {
    standin::Config config;
    config.options.silent = true;
    config.options.token = "tok";
    server_ = std::make_unique<standin::Server>(config, false);
    server_->start_thread();
    access_ = std::make_shared<GatewayAccess>(
        [this] { on_needs_token(); },
        [] { return json::Value{{"device_id", "d1"}, {"machine", {{"os", "linux"}}}, {"text", "env"}}; });
    access_->set_credential(base(), "tok", json::Value::object());
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  standin::PhoneHub& hub() { return server_->phones(); }

  std::function<void()> needs_token_hook;  // runs inside the needs-token callback
  std::atomic<int> needs_token_calls{0};
  std::unique_ptr<standin::Server> server_;
  std::shared_ptr<GatewayAccess> access_;

 private:
  void on_needs_token() {
    ++needs_token_calls;
    if (needs_token_hook) needs_token_hook();
  }
};

}  // namespace remote::testing
