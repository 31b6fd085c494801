#include "shell/gateway/bring_up.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/process/process.h"
#include "shell/gateway/health.h"
#include "shell/gateway/process.h"
#include "shell/gateway/progress.h"
#include "shell/gateway/record.h"
#include "shell/gateway/start_lock.h"
#include "base/runtime/timings.h"

namespace gateway {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path gateway_program(const fs::path& resource_dir) { return resource_dir / "qel"; }

std::optional<std::uint16_t> choose_port(PortRange ports) {
  auto probe = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::timings().gateway.port_probe_connect);
  for (unsigned port = ports.first; port <= ports.last; ++port) {
    auto p = static_cast<std::uint16_t>(port);
    if (something_listens(p, probe)) continue;
    if (can_listen(p)) return p;
  }
  return std::nullopt;
}

namespace {

// The recorded gateway, when it answers health and really is our gateway: the listener on its port belongs
// to the recorded process and that process is the recorded gateway. A squatter never gets joined.
std::optional<std::uint16_t> joinable(const fs::path& data_dir, const fs::path& program) {
  auto running = read_running(data_dir);
  if (!running || !healthy(running->port)) return std::nullopt;
  if (!is_gateway(*running, program)) return std::nullopt;
  if (!listener_owned_by(running->port, static_cast<pid_t>(running->pid))) return std::nullopt;
  return running->port;
}

std::optional<std::uint16_t> ready(Screen& screen, std::uint16_t port) {
  screen.show_progress(100, "Ready");
  return port;
}

// Pauses for `d`, or until `stop` is requested; false when it was.
bool pause(const std::stop_token& stop, runtime::Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Whether the gateway launched as `launched` has ended: gone, a zombie, or its id already given to another
// process.
bool ended(const Running& launched, const fs::path& program) {
  return !pid_alive(launched.pid) || !is_gateway(launched, program);
}

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

}  // namespace

std::optional<std::uint16_t> start_or_join(const fs::path& resource_dir, Screen& screen, PortRange ports,
                                           std::stop_token stop) {
  const auto t = runtime::timings().gateway;
  auto fail = [&](const std::string& text) -> std::optional<std::uint16_t> {
    screen.show_failure(text);
    return std::nullopt;
  };
  auto located = locate_state_dir();
  if (!located) return fail(located.error_text());
  const fs::path data_dir = *located;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail("cannot create " + data_dir.string() + ": " + ec.message());
  ::chmod(data_dir.c_str(), 0700);

  const fs::path program = gateway_program(resource_dir);
  const fs::path log = data_dir / "run" / "gateway.log";
  if (auto port = joinable(data_dir, program)) return ready(screen, *port);

  auto lock = StartLock::take(data_dir, std::chrono::duration_cast<std::chrono::seconds>(t.stale_lock), pid_alive);
  if (!lock) {
    // Another instance is starting it: wait for its record to become joinable. Progress is read only from
    // what is appended to the log from now on: earlier runs' lines would report a start that is not this one.
    const std::uintmax_t log_start = size_or_zero(log);
    auto deadline = Clock::now() + t.other_start_wait;
    for (;;) {
      if (Clock::now() > deadline) return fail("another window is still starting the gateway");
      if (auto port = joinable(data_dir, program)) return ready(screen, *port);
      auto p = log_progress(data_dir, resource_dir, log_start);
      screen.show_progress(p.percent, p.text);
      if (!pause(stop, t.pass_pause)) return std::nullopt;
    }
  }
  if (auto port = joinable(data_dir, program)) return ready(screen, *port);

  auto port = choose_port(ports);
  if (!port) {
    return fail("every address this application can be reached on is in use (ports " +
                std::to_string(ports.first) + "-" + std::to_string(ports.last) +
                "). Close whatever is using them and start it again.");
  }
  fs::create_directories(log.parent_path(), ec);
  if (ec) return fail("cannot create " + log.parent_path().string() + ": " + ec.message());
  // Progress is read only from what this start appends to the log.
  const std::uintmax_t log_start = size_or_zero(log);
  if (stop.stop_requested()) return std::nullopt;  // the program is exiting: no gateway to leave behind
  auto pid = launch(program, resource_dir, data_dir, *port, log);
  if (!pid) return fail(pid.error_text());
  // Its start mark goes into the record: the gateway is recognised by it whatever it runs as (a script's
  // interpreter, a launcher), and a process that later gets its id never is.
  const Running launched{*port, *pid, proc::start_mark(static_cast<pid_t>(*pid))};
  if (auto recorded = write_running(data_dir, launched); !recorded) {
    // A gateway nobody can find again must not be left behind.
    kill_tree(launched, program);
    return fail(recorded.error_text());
  }
  std::string failure = "the gateway did not start. Its log is in the application data folder.";
  auto deadline = Clock::now() + t.answer_wait;
  while (Clock::now() <= deadline) {
    if (healthy(*port)) return ready(screen, *port);
    if (ended(launched, program)) {
      // It ended during its start: it will not answer, however long the wait. Its last words tell why.
      if (auto line = last_log_line(data_dir, log_start)) failure += " Its last line: " + *line;
      break;
    }
    auto p = log_progress(data_dir, resource_dir, log_start);
    screen.show_progress(p.percent, p.text);
    if (!pause(stop, t.pass_pause)) return std::nullopt;  // recorded: the exit stops it
  }
  // Neither a gateway that never answered nor one that has ended stays recorded. One that ended is not waited
  // for; the stop file still reaches what it may have left running.
  gateway::stop(data_dir, launched, program);
  fs::remove(data_dir / "gateway.json", ec);
  return fail(failure);
}

}  // namespace gateway
