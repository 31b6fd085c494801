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

ProgramSide::ProgramSide(runtime::Executor ex, const std::string& relay_url)
    : gateway_(gateway_config(), false),
      access_(std::make_shared<remote::GatewayAccess>([] {}, [] { return json::Value::object(); })) {
  gateway_.start_thread();
  access_->set_credential("http://127.0.0.1:" + std::to_string(gateway_.port()), "tok", json::Value::object());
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
