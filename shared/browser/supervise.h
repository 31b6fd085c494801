// The steps the Supervisor is made of: the process helpers, one start attempt of the headless browser with its
// readiness wait, the collection of an ended process, and the ending of a browser left by an earlier run. Each wait
// has a limit from runtime::timings().supervise. Callers: browser::Supervisor (supervisor.h), and tests that drive one
// step. Thread safety: the awaitables run on the caller's task; the blocking helpers run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"
#include "shared/browser/supervise_endpoint.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"
#include "base/runtime/task_group.h"

namespace browser::supervise {

inline constexpr std::string_view kActivePortFile = "DevToolsActivePort";
inline constexpr std::string_view kLogFile = "browser.log";
inline constexpr std::string_view kPidFile = "supervised.pid";

// The supervisor's limits on what the browser leaves on disk.
struct Settings {
  // browser.log is started afresh, the full one kept as browser.log.1, before it would grow past this.
  std::uint64_t log_limit = std::uint64_t{10} << 20;  // 10 MiB
};

// The browser a successful start attempt started. Dropping it leaves the process running.
struct SupervisedBrowser {
  // Shared with the blocking jobs that signal its tree; while it lives, its process id cannot be reused.
  std::shared_ptr<proc::Child> child;
  std::string websocket_url;
  std::uint16_t port = 0;
  std::filesystem::path profile;
  std::uint32_t pid = 0;
};

// The browser's arguments after the program: headless, DevTools on a port of its own choice on 127.0.0.1, the
// profile folder, no first-run steps; then what this platform needs (--no-sandbox when running as root, and
// --disable-dev-shm-usage).
std::vector<std::string> browser_arguments(const std::filesystem::path& profile);

// Process helpers for a process known only by its id (an earlier run's); each acts only on a process that runs
// `program`, so a reused process id is left alone. ask_tree_to_stop asks the process and its descendants to end;
// kill_tree ends them by force. Both block briefly. A child of this run is ended through its proc::Child.
void ask_tree_to_stop(std::uint32_t pid, const std::filesystem::path& program);
void kill_tree(std::uint32_t pid, const std::filesystem::path& program);
bool pid_alive(std::uint32_t pid);
// Whether `pid` is a browser this program started with `profile`: it runs `program` and its command line holds
// "--user-data-dir={profile}".
bool is_ours(std::uint32_t pid, const std::filesystem::path& program, const std::filesystem::path& profile);
// Whether any such browser is running now.
bool ours_running(const std::filesystem::path& program, const std::filesystem::path& profile);

// The text of a failed process start: "the browser could not be started: {system text}".
std::string start_error(std::string_view system_text);

// One start attempt: checks the program, makes the profile folder, removes an old DevToolsActivePort, opens
// browser.log, starts the browser with its output and errors into one pipe and waits until its endpoint answers.
// The pipe is read by a task spawned in `output`, which appends what comes to browser.log within
// settings.log_limit (BrowserLog) until the browser and every process it started have gone. A browser that does
// not become ready is ended and collected before the error text is returned; one whose start is abandoned (the
// calling task cancelled) is ended by force as the attempt goes.
runtime::Awaitable<kit::Result<SupervisedBrowser>> launch(std::filesystem::path program, std::filesystem::path profile,
                                                     Settings settings, runtime::TaskGroup output);

// Waits, at most ready_wait, for `child` to publish an answering endpoint in `profile`'s DevToolsActivePort.
runtime::Awaitable<kit::Result<Endpoint>> wait_until_ready(proc::Child& child, std::filesystem::path profile);

// Ends `child` and its tree, asked or by force, on the blocking pool; the outcome is not looked at.
runtime::Awaitable<void> end_child(std::shared_ptr<proc::Child> child, proc::Ending how);

// Waits, at most collect_wait, for an ended `child` to exit; logs "browser: it could not be collected; leaving it
// to the system" when it has not.
runtime::Awaitable<void> collect(proc::Child& child);

// Whether the exit check of `child` says it has ended (a failed check counts as ended).
bool has_exited(proc::Child& child);

// Reads supervised.pid's text: trimmed, one optional "+", then decimal digits up to 4294967295.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// Removes supervised.pid from `profile`; errors are ignored.
void forget_pid_file(const std::filesystem::path& profile);

// Ends a browser that an earlier run started with `profile`: asks it to close over DevTools when its port answers,
// and ends the tree named by supervised.pid when it will not close. Only a browser that runs `program` with this
// profile is touched; anything else is left alone and its stale record removed. Logs only; never fails.
runtime::Awaitable<void> end_earlier_run(std::filesystem::path program, std::filesystem::path profile);

}  // namespace browser::supervise
