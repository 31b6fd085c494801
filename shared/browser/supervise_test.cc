#include "shared/browser/supervise.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "platform/process/process.h"
#include "shared/browser/binary.h"
#include "shared/browser/testing/test_listener.h"
#include "shared/browser/supervisor.h"
#include "base/kit/files.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/timings.h"
#include "tests/temp_dir.h"

namespace browser::supervise {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PidFile, Reading) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"4242\n", 4242}, {"+17", 17},      {"  99 ", 99},       {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-5", {}},     {"12a", {}},         {"", {}},
      {"+", {}},          {"abc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_pid(c.text), c.pid);
  }
}

TEST(Arguments, TheBrowsersCommandLine) {
  auto args = browser_arguments("/data/browser-profile");
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"--headless", "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                                      "--user-data-dir=/data/browser-profile", "--no-first-run",
                                      "--no-default-browser-check"}));
}

// Runs the distribution's headless shell for real.
class SupervisorTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    std::error_code ec;
    if (!fs::is_regular_file(program_, ec)) GTEST_SKIP() << "no headless shell at " << program_;
  }
  void TearDown() override {
    supervisor_.stop(2s);
    for (auto& child : others_) child.end_tree(proc::Ending::force);
  }

  // ensure_running, with what it logged.
  kit::Result<Endpoint> ensure(std::string& log, fs::path program = {}, Supervisor::StillAnswers still_answers = {}) {
    ::testing::internal::CaptureStderr();
    auto got = run(supervisor_.ensure_running(program.empty() ? program_ : program, profile_, std::move(still_answers)));
    log = ::testing::internal::GetCapturedStderr();
    return got;
  }
  std::string stop() {
    ::testing::internal::CaptureStderr();
    supervisor_.stop(2s);
    return ::testing::internal::GetCapturedStderr();
  }
  std::uint32_t recorded_pid() {
    auto text = kit::read_file(profile_ / kPidFile);
    return text ? parse_pid(*text).value_or(0) : 0;
  }
  // A browser started as an earlier run would have started it, recorded the same way; waits until it answers.
  std::uint32_t start_earlier_browser() {
    fs::create_directories(profile_);
    auto child = proc::start({.program = program_, .args = browser_arguments(profile_)});
    EXPECT_TRUE(child);
    if (!child) return 0;
    auto pid = static_cast<std::uint32_t>(child->pid());
    EXPECT_TRUE(kit::write_file(profile_ / kPidFile, std::to_string(pid)));
    EXPECT_TRUE(run(wait_until_ready(*child, profile_)));
    others_.push_back(std::move(*child));
    return pid;
  }

  fs::path program_{binary::kSystemProgram};
  tests::TempDir dir_;
  fs::path profile_ = dir_.path() / "browser-profile";
  Supervisor supervisor_{ex()};
  std::vector<proc::Child> others_;
};

TEST_F(SupervisorTest, StartsOnDemandAndReusesTheBrowserItKeeps) {
  std::string log;
  auto first = ensure(log);
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_EQ(log, "browser: ready on port " + std::to_string(first->port) + "\n");
  EXPECT_EQ(first->websocket_url.rfind("ws://127.0.0.1:" + std::to_string(first->port) + "/devtools/browser/", 0), 0u);
  const std::uint32_t pid = recorded_pid();
  EXPECT_TRUE(pid_alive(pid));
  EXPECT_EQ(*kit::read_file(profile_ / kPidFile), std::to_string(pid));
  EXPECT_TRUE(fs::exists(profile_ / kLogFile));

  // Two callers at once: both get the browser kept, nothing is started or logged.
  ::testing::internal::CaptureStderr();
  auto a = runtime::spawn(ex(), supervisor_.ensure_running(program_, profile_));
  auto b = runtime::spawn(ex(), supervisor_.ensure_running(program_, profile_));
  auto got_a = run(a.join());
  auto got_b = run(b.join());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(got_a && *got_a);
  ASSERT_TRUE(got_b && *got_b);
  EXPECT_EQ(**got_a, *first);
  EXPECT_EQ(**got_b, *first);
  EXPECT_EQ(recorded_pid(), pid);

  // At exit: asked to stop, and it does.
  EXPECT_EQ(stop(), "browser: stopping\nbrowser: stopped\n");
  EXPECT_FALSE(fs::exists(profile_ / kPidFile));
  EXPECT_TRUE(runtime::testing::eventually([&] { return !pid_alive(pid); }));
  EXPECT_EQ(stop(), "");  // nothing left to stop
}

TEST_F(SupervisorTest, ADeadBrowserIsReplaced) {
  std::string log;
  auto first = ensure(log);
  ASSERT_TRUE(first) << first.error_text();
  const std::uint32_t pid = recorded_pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(runtime::testing::eventually([&] { return !pid_alive(pid); }));

  auto second = ensure(log);
  ASSERT_TRUE(second) << second.error_text();
  EXPECT_EQ(log, "browser: the browser is gone; clearing what is left of it\nbrowser: ready on port " +
                     std::to_string(second->port) + "\n");
  EXPECT_NE(recorded_pid(), pid);
  EXPECT_TRUE(pid_alive(recorded_pid()));
}

// A browser whose endpoint probe runs out while it keeps running is asked the other way the caller has (its
// DevTools connection), within the probe's own limit: one that answers there is busy, not dead, and is kept.
TEST_F(SupervisorTest, ABrowserSilentOnItsEndpointIsKeptWhenItAnswersOtherwise) {
  runtime::ScopedTimings fast([](runtime::Timings& t) {
    t.supervise.probe_connect = 300ms;
    t.supervise.probe_answer = 400ms;
  });
  struct Case {
    const char* name;
    std::optional<bool> answers;  // none: no other way to ask
    bool kept;
  };
  const Case cases[] = {
      {"answers its connection", true, true},
      {"silent on its connection too", false, false},
      {"nothing else to ask", std::nullopt, false},
  };
  std::string log;
  auto started = ensure(log);
  ASSERT_TRUE(started) << started.error_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t pid = recorded_pid();
    const Endpoint before = *started;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);  // alive, and silent on its port
    std::vector<runtime::Duration> asked;
    Supervisor::StillAnswers still_answers;
    if (c.answers)
      still_answers = [&asked, answers = *c.answers](runtime::Duration limit) -> runtime::Awaitable<bool> {
        asked.push_back(limit);
        co_return answers;
      };
    started = ensure(log, {}, std::move(still_answers));
    ASSERT_TRUE(started) << started.error_text();
    EXPECT_EQ(asked, c.answers ? std::vector<runtime::Duration>{700ms} : std::vector<runtime::Duration>{});
    if (c.kept) {
      EXPECT_EQ(*started, before);
      EXPECT_EQ(recorded_pid(), pid);
      EXPECT_EQ(log, "browser: its endpoint did not answer in time, but the browser still answers its connection; "
                     "keeping it\n");
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
    } else {
      EXPECT_NE(recorded_pid(), pid);
      // The browser ended here may not have gone yet when the earlier-run step looks at its record, which then
      // says so in a line between these two.
      EXPECT_EQ(log.rfind("browser: the browser is gone; clearing what is left of it\n", 0), 0u) << log;
      const std::string ready = "browser: ready on port " + std::to_string(started->port) + "\n";
      EXPECT_TRUE(log.size() >= ready.size() && log.compare(log.size() - ready.size(), ready.size(), ready) == 0)
          << log;
      EXPECT_TRUE(runtime::testing::eventually([&] { return !pid_alive(pid); }));
    }
  }
}

// The browser's output reaches browser.log through the supervisor, which starts a new file before the log would
// pass its limit and keeps the full one as browser.log.1.
TEST_F(SupervisorTest, TheBrowsersLogIsStartedAfreshBeforeItPassesItsLimit) {
  // The limit, reached by an earlier run; far more than the browser writes as it starts.
  const std::string earlier(64 * 1024, 'e');
  fs::create_directories(profile_);
  ASSERT_TRUE(kit::write_file(profile_ / kLogFile, earlier));
  ASSERT_TRUE(kit::write_file(profile_ / "browser.log.1", "oldest"));
  Supervisor small(ex(), Settings{.log_limit = 64 * 1024});
  ::testing::internal::CaptureStderr();
  auto got = run(small.ensure_running(program_, profile_));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error_text();
  // The browser says where its DevTools endpoint listens as it starts.
  const std::string listening = "DevTools listening on ws://127.0.0.1:" + std::to_string(got->port) + "/";
  std::string current;
  EXPECT_TRUE(runtime::testing::eventually([&] {
    kit::Result<std::string> text = kit::read_file(profile_ / kLogFile);
    current = text ? *text : std::string();
    return current.find(listening) != std::string::npos;
  })) << current;
  EXPECT_EQ(current.find(std::string(100, 'e')), std::string::npos);
  EXPECT_EQ(*kit::read_file(profile_ / "browser.log.1"), earlier);
  ::testing::internal::CaptureStderr();
  small.stop(2s);
  (void)::testing::internal::GetCapturedStderr();
}

TEST_F(SupervisorTest, BacksOffAfterThreeFailedStarts) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.supervise.backoff = 400ms; });
  const fs::path exits_at_once = "/bin/false";
  const std::string reason = "the browser stopped while it was starting";
  std::string log;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto got = ensure(log, exits_at_once);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error_text(), reason);
    EXPECT_EQ(log, "browser: did not start (" + std::to_string(attempt) + "): " + reason + "\n");
  }
  const auto third_failed = runtime::Clock::now();
  auto refused = ensure(log, exits_at_once);
  ASSERT_FALSE(refused);
  if (runtime::Clock::now() - third_failed < 400ms) {
    EXPECT_EQ(refused.error_text(), "the browser on this computer would not start, 3 times running, and is not being "
                                    "tried again for now. The last reason was: " + reason);
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(run(supervisor_.failures()), 3u);

  // Once the back-off has passed, one more attempt; a missing program counts as a failure too.
  runtime::testing::eventually([&] { return runtime::Clock::now() - third_failed >= 450ms; });
  auto missing = ensure(log, dir_.path() / "no-such-browser");
  ASSERT_FALSE(missing);
  std::string text = "the browser is not installed on this computer (" + (dir_.path() / "no-such-browser").string() + ")";
  EXPECT_EQ(missing.error_text(), text);
  EXPECT_EQ(log, "browser: did not start (4): " + text + "\n");
  const auto fourth_failed = runtime::Clock::now();

  // The fourth failure backs off afresh; after it, a success starts the count again.
  runtime::testing::eventually([&] { return runtime::Clock::now() - fourth_failed >= 450ms; });
  auto started = ensure(log);
  ASSERT_TRUE(started) << started.error_text();
  EXPECT_EQ(run(supervisor_.failures()), 0u);
}

TEST_F(SupervisorTest, AnEarlierRunsBrowserIsAskedToClose) {
  const std::uint32_t earlier = start_earlier_browser();
  ASSERT_NE(earlier, 0u);
  std::string log;
  auto got = ensure(log);
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(log, "browser: a browser from an earlier run is still going; ending it\n"
                 "browser: the earlier browser is gone\n"
                 "browser: ready on port " + std::to_string(got->port) + "\n");
  EXPECT_TRUE(runtime::testing::eventually([&] { return !pid_alive(earlier); }));
  EXPECT_NE(recorded_pid(), earlier);
}

TEST_F(SupervisorTest, AnEarlierRunsBrowserThatWillNotAnswerIsEnded) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.supervise.probe_answer = 300ms; });
  const std::uint32_t earlier = start_earlier_browser();
  ASSERT_NE(earlier, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(earlier), SIGSTOP), 0);  // alive, and silent on its port
  std::string log;
  auto got = ensure(log);
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(log, "browser: a browser from an earlier run (" + std::to_string(earlier) + ") will not answer; ending it\n"
                 "browser: ready on port " + std::to_string(got->port) + "\n");
  EXPECT_TRUE(runtime::testing::eventually([&] { return !pid_alive(earlier); }));
}

TEST_F(SupervisorTest, WhatIsNotOursIsLeftAloneAndOnlyTheStaleRecordGoes) {
  // A process that is not the browser under the recorded id, and a DevTools endpoint that is not ours on the
  // recorded port.
  auto other = proc::start({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(other);
  const auto other_pid = static_cast<std::uint32_t>(other->pid());
  others_.push_back(std::move(*other));
  testing::Listener foreign({{"HTTP/1.1 200 OK\r\n\r\n{\"webSocketDebuggerUrl\":\"ws://x\"}"}});
  fs::create_directories(profile_);
  ASSERT_TRUE(kit::write_file(profile_ / kPidFile, std::to_string(other_pid)));
  ASSERT_TRUE(kit::write_file(profile_ / kActivePortFile, std::to_string(foreign.port()) + "\n/devtools/browser/x\n"));

  std::string log;
  auto got = ensure(log);
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(log, "browser: port " + std::to_string(foreign.port()) +
                     " answers, but not for a browser this program started; leaving it alone\n"
                     "browser: process " + std::to_string(other_pid) +
                     " in supervised.pid is not a browser this program started; leaving it alone\n"
                     "browser: ready on port " + std::to_string(got->port) + "\n");
  EXPECT_EQ(foreign.connections(), 1);  // the probe only: no close request went to it
  EXPECT_TRUE(pid_alive(other_pid));
  EXPECT_NE(recorded_pid(), other_pid);
}

TEST_F(SupervisorTest, ABrowserThatIgnoresTheStopIsEndedAfterTheLimit) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.supervise.stop_grace = 300ms; });
  std::string log;
  auto got = ensure(log);
  ASSERT_TRUE(got) << got.error_text();
  const std::uint32_t pid = recorded_pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);  // holds the polite request until it is continued
  EXPECT_EQ(stop(), "browser: stopping\nbrowser: it did not stop when asked; ending it\n");
  EXPECT_FALSE(fs::exists(profile_ / kPidFile));
  EXPECT_TRUE(runtime::testing::eventually([&] { return !pid_alive(pid); }));
}

// At exit a tool call may still be on its way to the browser: once the browser has been stopped, nothing starts
// another one.
TEST_F(SupervisorTest, AfterTheExitStepNoBrowserIsStarted) {
  std::string log;
  auto first = ensure(log);
  ASSERT_TRUE(first) << first.error_text();
  const std::uint32_t pid = recorded_pid();
  EXPECT_EQ(stop(), "browser: stopping\nbrowser: stopped\n");
  ASSERT_TRUE(runtime::testing::eventually([&] { return !pid_alive(pid); }));

  auto refused = ensure(log);
  ASSERT_FALSE(refused) << "a browser was started after the exit step";
  EXPECT_EQ(refused.error_text(), "the browser is shutting down");
  EXPECT_EQ(log, "");
  EXPECT_FALSE(ours_running(program_, profile_));
  EXPECT_FALSE(fs::exists(profile_ / kPidFile));
}

// A start whose call is abandoned while it waits for the browser to answer (a tool call cancelled at exit) ends the
// process it started: nobody else knows of it.
TEST_F(SupervisorTest, AStartAbandonedWhileWaitingForTheBrowserEndsIt) {
  // A program that never publishes an endpoint and tells its process id.
  const fs::path silent = dir_.path() / "silent-browser";
  ASSERT_TRUE(kit::write_file(silent, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 30\n"));
  fs::permissions(silent, fs::perms::owner_all);
  auto starting = runtime::spawn(ex(), supervisor_.ensure_running(silent, profile_));
  std::uint32_t pid = 0;
  ASSERT_TRUE(runtime::testing::eventually([&] {
    auto text = kit::read_file(dir_.path() / "silent-browser.pid");
    pid = text ? parse_pid(*text).value_or(0) : 0;
    return pid != 0;
  }));
  ASSERT_TRUE(pid_alive(pid));

  starting.cancel();
  auto joined = run(starting.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error_text(), "the task was cancelled");
  EXPECT_TRUE(runtime::testing::eventually([&] { return !pid_alive(pid); })) << "the abandoned start still runs";
  if (pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(SupervisorTest, ABrowserThatNeverAnswersIsEndedAndReported) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.supervise.ready_wait = 300ms; });
  // A program that runs but never publishes an endpoint.
  const fs::path silent = dir_.path() / "silent-browser";
  ASSERT_TRUE(kit::write_file(silent, "#!/bin/sh\nexec sleep 30\n"));
  fs::permissions(silent, fs::perms::owner_all);
  std::string log;
  auto got = ensure(log, silent);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_text().rfind("the browser did not answer within ", 0), 0u) << got.error_text();
  EXPECT_EQ(log, "browser: did not start (1): " + got.error_text() + "\n");
}

}  // namespace
}  // namespace browser::supervise
