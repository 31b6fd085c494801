#include "shell/gateway/process.h"

#include <thread>

#include "platform/process/process.h"
#include "shared/kit/files.h"
#include "shared/runtime/timings.h"

namespace gateway {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool pid_alive(std::uint32_t pid) { return proc::is_alive(static_cast<pid_t>(pid)); }

bool runs_program(std::uint32_t pid, const fs::path& program) {
  return proc::is_program(static_cast<pid_t>(pid), program);
}

void kill_tree(std::uint32_t pid, const fs::path& program) {
  (void)proc::end_tree(static_cast<pid_t>(pid), program, proc::Ending::force);
}

void stop(const fs::path& data_dir, std::uint32_t pid, const fs::path& program) {
  const auto& t = rt::timings().gateway;
  // A live process that is not the gateway (the recorded id was reused) is neither asked nor waited for: it
  // would never act on the stop file, and ending it by force is refused anyway.
  if (pid_alive(pid) && !runs_program(pid, program)) return;
  if (!kit::write_file(data_dir / "stop", "")) {
    kill_tree(pid, program);
    return;
  }
  for (auto deadline = Clock::now() + t.stop_wait; Clock::now() < deadline; std::this_thread::sleep_for(t.stop_check)) {
    if (!pid_alive(pid)) return;
  }
  kill_tree(pid, program);
}

kit::Result<std::uint32_t> launch(const fs::path& program, const fs::path& resource_dir, const fs::path& data_dir,
                                  std::uint16_t port, const fs::path& log) {
  auto out = proc::open_for_append(log);
  if (!out) return kit::error("cannot open the gateway log: " + out.error_text());
  auto err = out->duplicate();
  if (!err) return kit::error("cannot open the gateway log: " + err.error_text());
  proc::Command command{
      .program = program,
      .args = {"orvane"},
      .env = {{"QEL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
              {"QEL_ORVANE_BUNDLE", (resource_dir / "mariadb").string()},
              {"QEL_ORVANE_STATE", data_dir.string()},
              {"QEL_CONSOLE_DIR", (resource_dir / "console").string()},
              {"QEL_CHAT_DIR", (resource_dir / "chat").string()},
              {"QEL_LOG_FORMAT", "json"},
              {"QEL_SHUTDOWN_GRACE", "15s"}},
      .in = proc::Stdio::null(),
      .out = proc::Stdio::file(*out),
      .err = proc::Stdio::file(*err),
  };
  auto child = proc::start(command);
  if (!child) return kit::error("the gateway could not be started: " + child.error_text());
  return static_cast<std::uint32_t>(child->pid());
}

}  // namespace gateway
