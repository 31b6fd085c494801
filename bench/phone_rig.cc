#include "bench/phone_rig.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "handshake/identity.h"

namespace phone_rig {
namespace {

standin::Config gateway_config() {
  standin::Config config;
  config.options.silent = true;
  config.options.token = "tok";
  return config;
}

}  // namespace

std::unique_ptr<standin::Server> start_gateway() {
  auto gateway = std::make_unique<standin::Server>(gateway_config(), false);
  gateway->start_thread();
  return gateway;
}

ProgramSide::ProgramSide(runtime::Executor ex, const std::string& relay_url, std::uint16_t gateway_port)
    : gateway_(gateway_port == 0 ? start_gateway() : nullptr),
      access_(std::make_shared<remote::GatewayAccess>(
          [this] {
            if (page_) page_();
          },
          [] { return json::Value::object(); })) {
  if (gateway_) gateway_port = gateway_->port();
  access_->set_credential("http://127.0.0.1:" + std::to_string(gateway_port), "tok", json::Value::object());
  state_ = std::make_shared<remote::RemoteState>(handshake::identity_from_seed(handshake::Seed{3}), "bench",
                                                 relay_url, folder_.path(), access_,
                                                 [](const remote::RemoteStatus&) {}, ex);
}

ProgramSide::~ProgramSide() { state_->shutdown(std::chrono::seconds(2)); }

void ProgramSide::start(remote::SessionHooks hooks) {
  state_->start_relay(remote::RelayHooks{{}, remote::phone_starter(state_, std::move(hooks))});
  while (!state_->registered()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

long status_kb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace phone_rig
