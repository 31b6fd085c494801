// The program's side of the phone benchmarks (phone_bench, phone_flood_bench): the stand-in gateway, the
// gateway access signed in to it, and the program's remote state in a folder of its own, registered with the
// relay at a given address and starting its phone sessions with the program's own starter; and the process's
// resident memory, which their floods report. Not thread-safe:
// built, started and dropped by the benchmark's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "peers/gateway/server.h"
#include "shared/remote/gateway.h"
#include "shared/remote/session.h"
#include "shared/remote/state.h"
#include "base/runtime/task.h"
#include "tests/temp_dir.h"

namespace phone_rig {

class ProgramSide {
 public:
  // The gateway runs on a thread of its own; the remote state's tasks on `ex`. With `gateway_port` the gateway is one
  // listening there, outside this rig (in another process, as the program's own gateway is), and gateway() is not
  // to be called.
  ProgramSide(runtime::Executor ex, const std::string& relay_url, std::uint16_t gateway_port = 0);
  ~ProgramSide();
  ProgramSide(const ProgramSide&) = delete;
  ProgramSide& operator=(const ProgramSide&) = delete;

  // Starts the relay task with `hooks` for the phone sessions and waits until it is registered.
  void start(remote::SessionHooks hooks = {});
  // What the page does each time the program asks it for a fresh token (after a 401): nothing until this is called,
  // before start().
  void on_token_asked(std::function<void()> page) { page_ = std::move(page); }

  standin::Server& gateway() { return *gateway_; }
  const std::shared_ptr<remote::GatewayAccess>& access() const { return access_; }
  const std::shared_ptr<remote::RemoteState>& state() const { return state_; }

 private:
  std::unique_ptr<standin::Server> gateway_;  // none when the gateway is outside
  std::function<void()> page_;
  std::shared_ptr<remote::GatewayAccess> access_;
  tests::TempDir folder_;
  std::shared_ptr<remote::RemoteState> state_;
};

// A stand-in gateway for the phone benchmarks (silent, the rig's token), running on a thread of its own.
std::unique_ptr<standin::Server> start_gateway();

// A figure of this process's /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when it is not there.
long status_kb(const std::string& name);
// Starts the peak (VmHWM) afresh from the present size.
void reset_peak();

}  // namespace phone_rig
