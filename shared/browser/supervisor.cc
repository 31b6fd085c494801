#include "shared/browser/supervisor.h"

#include <system_error>

#include "base/kit/files.h"
#include "base/kit/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace browser {
namespace fs = std::filesystem;

namespace {
void log(std::string_view text) { kit::log("browser", text); }
}  // namespace

Supervisor::Supervisor(runtime::Executor ex, supervise::Settings settings)
    : ex_(std::move(ex)), settings_(settings), tasks_(ex_) {}

Supervisor::~Supervisor() {
  install_stop_.request_stop();
  tasks_.cancel_all();
}

void Supervisor::start_install(fs::path data_dir) {
  const auto& m = binary::manifest();
  if (!m) {
    log("not fetched, and will be tried again next time: " + m.error_text());
    return;
  }
  start_install(std::move(data_dir), binary::repository(), *m);
}

void Supervisor::start_install(fs::path data_dir, std::string repository, binary::BrowserManifest manifest) {
  (void)tasks_.spawn(binary::ensure_installed(std::move(data_dir), std::move(repository), std::move(manifest),
                                              install_stop_.get_token()));
}

runtime::Awaitable<kit::Result<supervise::Endpoint>> Supervisor::ensure_running(fs::path program, fs::path profile,
                                                                           StillAnswers still_answers) {
  runtime::MutexGuard held = co_await lock_.lock();
  if (shut_down_) co_return kit::error(std::string(kShutDown));
  const auto limits = runtime::timings().supervise;

  if (browser_) {
    if (!supervise::has_exited(*browser_->child)) {
      bool answers = co_await supervise::probe_version(browser_->port);
      if (!answers && still_answers) {
        answers = co_await still_answers(limits.probe_connect + limits.probe_answer);
        if (answers) log("its endpoint did not answer in time, but the browser still answers its connection; keeping it");
      }
      if (answers) co_return supervise::Endpoint{browser_->websocket_url, browser_->port};
    }
    log("the browser is gone; clearing what is left of it");
    co_await supervise::end_child(browser_->child, proc::Ending::force);
    browser_.reset();
  }

  co_await supervise::end_earlier_run(program, profile);

  if (last_failure_ && failures_ >= 3 && runtime::Clock::now() - *last_failure_ < limits.backoff) {
    co_return kit::error("the browser on this computer would not start, " + std::to_string(failures_) +
                         " times running, and is not being tried again for now. The last reason was: " +
                         last_reason_);
  }

  kit::Result<supervise::SupervisedBrowser> started = co_await supervise::launch(program, profile, settings_, tasks_);
  if (!started) {
    ++failures_;
    last_failure_ = runtime::Clock::now();
    last_reason_ = started.error_text();
    log("did not start (" + std::to_string(failures_) + "): " + last_reason_);
    co_return started.error();
  }
  log("ready on port " + std::to_string(started->port));
  std::error_code ignored;
  fs::create_directories(profile, ignored);
  (void)kit::write_file(profile / supervise::kPidFile, std::to_string(started->pid));
  supervise::Endpoint endpoint{started->websocket_url, started->port};
  browser_ = std::move(*started);
  failures_ = 0;
  last_failure_.reset();
  last_reason_.clear();
  co_return endpoint;
}

runtime::Awaitable<void> Supervisor::shutdown() {
  runtime::MutexGuard held = co_await lock_.lock();
  shut_down_ = true;
  if (!browser_) co_return;
  supervise::SupervisedBrowser b = std::move(*browser_);
  browser_.reset();
  const auto limits = runtime::timings().supervise;

  supervise::forget_pid_file(b.profile);
  log("stopping");
  co_await supervise::end_child(b.child, proc::Ending::ask);
  const auto start = runtime::Clock::now();
  while (runtime::Clock::now() - start < limits.stop_grace) {
    if (supervise::has_exited(*b.child)) {
      log("stopped");
      co_return;
    }
    co_await runtime::sleep(limits.stop_poll);
  }
  log("it did not stop when asked; ending it");
  co_await supervise::end_child(b.child, proc::Ending::force);
  co_await supervise::collect(*b.child);
}

void Supervisor::stop(runtime::Duration limit) {
  runtime::block_on(ex_, shutdown());
  install_stop_.request_stop();
  (void)tasks_.stop(limit);
}

runtime::Awaitable<std::uint32_t> Supervisor::failures() {
  runtime::MutexGuard held = co_await lock_.lock();
  co_return failures_;
}

}  // namespace browser
