#include "shell/gateway/process.h"

#include <string>
#include <thread>

#include "platform/process/process.h"
#include "base/kit/files.h"
#include "base/kit/log.h"
#include "base/runtime/timings.h"

namespace gateway {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// "30 s", or "300 ms" for a wait that is not whole seconds.
std::string duration_text(runtime::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

bool pid_alive(std::uint32_t pid) { return proc::is_alive(static_cast<pid_t>(pid)); }

bool is_gateway(const Running& running, const fs::path& program) {
  const auto pid = static_cast<pid_t>(running.pid);
  if (running.started) return proc::start_mark(pid) == running.started;
  if (proc::is_program(pid, program)) return true;
  auto args = proc::command_line(pid);
  if (!args) return false;
  for (std::size_t i = 0; i < args->size() && i < 2; ++i) {
    std::error_code ec;
    if ((*args)[i].starts_with('/') && fs::equivalent((*args)[i], program, ec)) return true;
  }
  return false;
}

void kill_tree(const Running& running, const fs::path& program) {
  auto is_it = [&](pid_t) { return is_gateway(running, program); };
  (void)proc::end_tree_if(static_cast<pid_t>(running.pid), is_it, "the recorded gateway", proc::Ending::force);
}

void stop(const fs::path& data_dir, const Running& running, const fs::path& program) {
  const auto t = runtime::timings().gateway;  // a copy: the loop below waits up to its stop_wait
  // A live process that is not the gateway (the recorded id was reused) is neither asked nor waited for: it
  // would never act on the stop file, and ending it by force is refused anyway.
  const bool alive = pid_alive(running.pid);
  if (alive && !is_gateway(running, program)) return;
  if (!kit::write_file(data_dir / "stop", "")) {
    kill_tree(running, program);
    return;
  }
  // Logged whenever a live gateway is asked, even one so quick that the first look finds it gone.
  if (alive) kit::log("gateway", "waiting up to " + duration_text(t.stop_wait) + " for the gateway to stop");
  for (auto deadline = Clock::now() + t.stop_wait; Clock::now() < deadline; std::this_thread::sleep_for(t.stop_check)) {
    // Ended, or ended and its id taken by another process already.
    if (!pid_alive(running.pid) || !is_gateway(running, program)) return;
  }
  kill_tree(running, program);
}

kit::Result<std::uint32_t> launch(const fs::path& program, const fs::path& resource_dir, const fs::path& data_dir,
                                  std::uint16_t port, const fs::path& log) {
  // A stop file left by an earlier run (whose gateway was gone, or ended by force) must not end this one. It is
  // removed here, before the gateway exists, so that a stop asked for while it starts is kept for it.
  std::error_code ignored;
  fs::remove(data_dir / "stop", ignored);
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
