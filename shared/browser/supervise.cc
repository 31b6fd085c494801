#include "shared/browser/supervise.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/process/async.h"
#include "shared/browser/supervise_log.h"
#include "base/kit/files.h"
#include "base/kit/log.h"
#include "base/kit/text.h"
#include "base/runtime/blocking.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace browser::supervise {
namespace fs = std::filesystem;

namespace {

void log(std::string_view text) { kit::log("browser", text); }

std::string profile_argument(const fs::path& profile) { return "--user-data-dir=" + profile.string(); }

// Whether the earlier browser stopped answering on `port` within gone_wait, probing every gone_poll.
runtime::Awaitable<bool> wait_until_gone(std::uint16_t port) {
  const auto limits = runtime::timings().supervise;
  const auto start = runtime::Clock::now();
  for (;;) {
    if (runtime::Clock::now() - start >= limits.gone_wait) co_return false;
    if (!co_await probe_version(port)) co_return true;
    co_await runtime::sleep(limits.gone_poll);
  }
}

// Ends a started browser's tree by force when dropped before dismiss(). The ending is done there and then, on the
// dropping thread (a few /proc reads and signals), since an abandoned task can no longer wait for anything.
class EndIfAbandoned {
 public:
  explicit EndIfAbandoned(std::shared_ptr<proc::Child> child) : child_(std::move(child)) {}
  ~EndIfAbandoned() {
    if (child_) child_->end_tree(proc::Ending::force);
  }
  EndIfAbandoned(const EndIfAbandoned&) = delete;
  EndIfAbandoned& operator=(const EndIfAbandoned&) = delete;
  // The start was seen through: handed over, or ended here.
  void dismiss() { child_.reset(); }

 private:
  std::shared_ptr<proc::Child> child_;
};

// Appends what the browser writes to `pipe` to its log until the pipe's end.
runtime::Awaitable<void> keep_output(proc::Fd pipe, BrowserLog log) {
  auto sink = [&log](std::string_view chunk) { log.append(chunk); };
  (void)co_await proc::async_read_to_end(std::move(pipe), std::move(sink));
}

}  // namespace

std::vector<std::string> browser_arguments(const fs::path& profile) {
  std::vector<std::string> args = {"--headless",
                                   "--remote-debugging-port=0",
                                   "--remote-debugging-address=127.0.0.1",
                                   profile_argument(profile),
                                   "--no-first-run",
                                   "--no-default-browser-check"};
  // The browser refuses to run its sandbox as root; the container-sized /dev/shm is too small for it.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("--disable-dev-shm-usage");
  return args;
}

void ask_tree_to_stop(std::uint32_t pid, const fs::path& program) {
  (void)proc::end_tree(static_cast<pid_t>(pid), program, proc::Ending::ask);
}

void kill_tree(std::uint32_t pid, const fs::path& program) {
  (void)proc::end_tree(static_cast<pid_t>(pid), program, proc::Ending::force);
}

bool pid_alive(std::uint32_t pid) { return pid <= 0x7fffffffu && proc::is_alive(static_cast<pid_t>(pid)); }

bool is_ours(std::uint32_t pid, const fs::path& program, const fs::path& profile) {
  if (pid > 0x7fffffffu || !proc::is_program(static_cast<pid_t>(pid), program)) return false;
  auto args = proc::command_line(static_cast<pid_t>(pid));
  return args && std::find(args->begin(), args->end(), profile_argument(profile)) != args->end();
}

bool ours_running(const fs::path& program, const fs::path& profile) {
  for (pid_t pid : proc::processes_running(program)) {
    if (is_ours(static_cast<std::uint32_t>(pid), program, profile)) return true;
  }
  return false;
}

std::string start_error(std::string_view system_text) {
  return "the browser could not be started: " + std::string(system_text);
}

bool has_exited(proc::Child& child) {
  auto exit = child.try_wait();
  return !exit || exit->has_value();
}

runtime::Awaitable<kit::Result<Endpoint>> wait_until_ready(proc::Child& child, fs::path profile) {
  const auto limits = runtime::timings().supervise;
  const auto start = runtime::Clock::now();
  const fs::path file = profile / kActivePortFile;
  for (;;) {
    if (runtime::Clock::now() - start >= limits.ready_wait) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.ready_wait).count();
      co_return kit::error("the browser did not answer within " + std::to_string(seconds) + " seconds of starting");
    }
    if (has_exited(child)) co_return kit::error("the browser stopped while it was starting");
    std::optional<Endpoint> endpoint = co_await read_active_port(file);
    if (endpoint) {
      bool answers = co_await probe_version(endpoint->port);
      if (answers) co_return *endpoint;
    }
    co_await runtime::sleep(limits.ready_poll);
  }
}

runtime::Awaitable<void> end_child(std::shared_ptr<proc::Child> child, proc::Ending how) {
  auto end = [child, how] { child->end_tree(how); };
  (void)co_await runtime::run_blocking(std::move(end));
}

runtime::Awaitable<void> collect(proc::Child& child) {
  const auto limits = runtime::timings().supervise;
  const auto start = runtime::Clock::now();
  for (;;) {
    if (runtime::Clock::now() - start >= limits.collect_wait) {
      log("it could not be collected; leaving it to the system");
      co_return;
    }
    if (has_exited(child)) co_return;
    co_await runtime::sleep(limits.collect_poll);
  }
}

runtime::Awaitable<kit::Result<SupervisedBrowser>> launch(fs::path program, fs::path profile, Settings settings,
                                                     runtime::TaskGroup output) {
  std::error_code ec;
  if (!fs::is_regular_file(program, ec))
    co_return kit::error("the browser is not installed on this computer (" + program.string() + ")");
  fs::create_directories(profile, ec);
  if (ec) co_return kit::error("the browser's folder could not be made: " + kit::errno_text(ec));
  fs::remove(profile / kActivePortFile, ec);

  auto log = BrowserLog::open(profile / kLogFile, settings.log_limit);
  if (!log) co_return kit::error("the browser's log could not be opened: " + log.error_text());
  auto pipe = proc::make_pipe();
  if (!pipe) co_return kit::error("the browser's log could not be opened: " + pipe.error_text());

  proc::Command command{.program = program,
                        .args = browser_arguments(profile),
                        .in = proc::Stdio::null(),
                        .out = proc::Stdio::file(pipe->write),
                        .err = proc::Stdio::file(pipe->write)};
  auto started = proc::start(command);
  // Our copy of the pipe's writing end is closed as soon as the browser holds its own, so that the reading ends
  // once the browser's processes have all gone.
  pipe->write.reset();
  if (!started) co_return kit::error(start_error(started.error_text()));
  (void)output.spawn(keep_output(std::move(pipe->read), std::move(*log)));
  auto child = std::make_shared<proc::Child>(std::move(*started));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // A start abandoned before it was handed over (the call cancelled, at exit say) ends what it started: nobody
  // else knows of this browser, and it would keep the profile and an open DevTools port.
  EndIfAbandoned abandoned(child);

  kit::Result<Endpoint> ready = co_await wait_until_ready(*child, profile);
  if (ready) {
    abandoned.dismiss();
    co_return SupervisedBrowser{child, ready->websocket_url, ready->port, profile, pid};
  }
  co_await end_child(child, proc::Ending::force);
  co_await collect(*child);
  abandoned.dismiss();
  co_return ready.error();
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  text = kit::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void forget_pid_file(const fs::path& profile) {
  std::error_code ignored;
  fs::remove(profile / kPidFile, ignored);
}

runtime::Awaitable<void> end_earlier_run(fs::path program, fs::path profile) {
  std::optional<Endpoint> endpoint = co_await read_active_port(profile / kActivePortFile);
  if (endpoint) {
    bool answers = co_await probe_version(endpoint->port);
    if (answers) {
      // The port is only a number in a file: it is asked to close only when a browser of ours is running.
      auto check = [program, profile] { return ours_running(program, profile); };
      kit::Result<bool> ours = co_await runtime::run_blocking(std::move(check));
      if (!ours || !*ours) {
        log("port " + std::to_string(endpoint->port) +
            " answers, but not for a browser this program started; leaving it alone");
        std::error_code ignored;
        fs::remove(profile / kActivePortFile, ignored);
      } else {
        log("a browser from an earlier run is still going; ending it");
        co_await ask_to_close(endpoint->websocket_url);
        bool gone = co_await wait_until_gone(endpoint->port);
        if (gone) {
          log("the earlier browser is gone");
          forget_pid_file(profile);
          co_return;
        }
        log("it would not close when asked");
      }
    }
  }

  auto text = kit::read_file(profile / kPidFile);
  if (!text || !kit::is_utf8(*text)) co_return;
  std::optional<std::uint32_t> pid = parse_pid(*text);
  if (!pid) co_return;
  auto alive_check = [p = *pid] { return pid_alive(p); };
  kit::Result<bool> alive = co_await runtime::run_blocking(std::move(alive_check));
  if (alive && !*alive) {
    forget_pid_file(profile);
    co_return;
  }
  auto ours_check = [p = *pid, program, profile] { return is_ours(p, program, profile); };
  kit::Result<bool> ours = co_await runtime::run_blocking(std::move(ours_check));
  if (!ours || !*ours) {
    log("process " + std::to_string(*pid) +
        " in supervised.pid is not a browser this program started; leaving it alone");
    forget_pid_file(profile);
    co_return;
  }
  log("a browser from an earlier run (" + std::to_string(*pid) + ") will not answer; ending it");
  auto end = [p = *pid, program] { kill_tree(p, program); };
  (void)co_await runtime::run_blocking(std::move(end));
  forget_pid_file(profile);
}

}  // namespace browser::supervise
