// Stopping the process that gateway.json names: a gateway however it is run, and never a process that is not one.
#include "shell/gateway/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "platform/process/process.h"
#include "base/kit/files.h"
#include "base/runtime/timings.h"
#include "shell/gateway/health.h"
#include "tests/stderr_tap.h"
#include "tests/temp_dir.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A live process that is not the gateway is neither asked to stop nor waited for; one that has ended is asked
// once (the stop file) and not waited for. Neither is ended by force.
TEST(GatewayStop, OnlyALiveGatewayIsAskedAndWaitedFor) {
  runtime::ScopedTimings long_wait([](runtime::Timings& t) {
    t.gateway.stop_wait = 5s;
    t.gateway.stop_check = 20ms;
  });
  struct Case {
    const char* name;
    bool alive;
    bool stop_file;
    std::optional<std::string> started;  // the record's start mark
  } cases[] = {
      {"a live process that is not the gateway", true, false, std::nullopt},
      {"a process that has ended", false, true, std::nullopt},
      // The recorded gateway has ended and another process got its id: the mark is not that process's.
      {"a live process that got the gateway's id", true, false, proc::start_mark(::getpid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir data;
    pid_t child = 0;
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    if (!c.alive) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    auto began = std::chrono::steady_clock::now();
    tests::StderrTap tap;
    gateway::stop(data.path(), {8080, static_cast<std::uint32_t>(child), c.started}, data.path() / "qel");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(fs::exists(data.path() / "stop"), c.stop_file);
    EXPECT_FALSE(tap.shows("for the gateway to stop")) << tap.text();
    if (c.alive) {
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
}

// The port the stand-in gateway reports in `log` once it listens; none before.
std::optional<std::uint16_t> listening_port(const fs::path& log) {
  auto text = kit::read_file(log);
  if (!text) return std::nullopt;
  const std::string mark = "http server listening on 127.0.0.1:";
  auto at = text->find(mark);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::atoi(text->c_str() + at + mark.size()));
}

// A gateway that is a script, run through its interpreter: recognised by the start mark of its record, asked
// to stop with the stop file, and ended with its tree when it does not.
TEST(GatewayStop, AGatewayRunThroughAScriptIsStopped) {
  const std::string standin = fs::path(QEL_RESOURCES) / "qel";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds stop_wait;
    bool asked;  // it acts on the stop file (else it is ended by force after the wait)
    const char* waiting;  // the line logged while it waits
  } cases[] = {
      {"a script that runs the stand-in", "'" + standin + "' \"$@\" --migrations=0\n", 20000ms, true,
       "gateway: waiting up to 20 s for the gateway to stop\n"},
      {"a script that hands over to the stand-in", "exec '" + standin + "' \"$@\" --migrations=0\n", 20000ms, true,
       "gateway: waiting up to 20 s for the gateway to stop\n"},
      {"a script whose gateway ignores the stop file", "'" + standin + "' \"$@\" --migrations=0 --ignore-stop\n",
       300ms, false, "gateway: waiting up to 300 ms for the gateway to stop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ScopedTimings waits([&](runtime::Timings& t) {
      t.gateway.stop_wait = c.stop_wait;
      t.gateway.stop_check = 20ms;
    });
    tests::TempDir resources, data;
    const fs::path program = resources.path() / "qel", log = data.path() / "gateway.log";
    ASSERT_TRUE(kit::write_file(program, "#!/bin/sh\n" + c.script));
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    auto pid = gateway::launch(program, resources.path(), data.path(), 0, log);
    ASSERT_TRUE(pid) << pid.error_text();
    const gateway::Running running{0, *pid, proc::start_mark(static_cast<pid_t>(*pid))};
    std::optional<std::uint16_t> port;
    for (auto end = std::chrono::steady_clock::now() + 20s; !port && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
      port = listening_port(log);
    }
    ASSERT_TRUE(port) << *kit::read_file(log);
    ASSERT_TRUE(gateway::is_gateway(running, program));

    tests::StderrTap tap;
    gateway::stop(data.path(), running, program);
    EXPECT_TRUE(tap.shows(c.waiting)) << tap.text();
    EXPECT_EQ(kit::read_file(log)->find("stop requested") != std::string::npos, c.asked) << *kit::read_file(log);
    // A forced end is signalled, not waited for. The stand-in itself is gone too, also as the script's child.
    auto gone = [&] { return !gateway::pid_alive(*pid) && !gateway::something_listens(*port, 200ms); };
    for (auto end = std::chrono::steady_clock::now() + 10s; !gone() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone());
  }
}

// A stop file left by an earlier run does not end the next gateway: the launch removes it before the gateway
// exists (the gateway itself acts on any stop file it finds, also while it starts).
TEST(GatewayLaunch, AStopFileLeftByAnEarlierRunDoesNotEndTheNextGateway) {
  const std::string standin = fs::path(QEL_RESOURCES) / "qel";
  tests::TempDir resources, data;
  const fs::path program = resources.path() / "qel", log = data.path() / "gateway.log";
  ASSERT_TRUE(kit::write_file(program, "#!/bin/sh\nexec '" + standin + "' \"$@\" --migrations=1 --migration-ms=1\n"));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_TRUE(kit::write_file(data.path() / "stop", ""));
  auto pid = gateway::launch(program, resources.path(), data.path(), 0, log);
  ASSERT_TRUE(pid) << pid.error_text();
  std::optional<std::uint16_t> port;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !port && gateway::pid_alive(*pid) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    port = listening_port(log);
  }
  ASSERT_TRUE(port) << *kit::read_file(log);
  EXPECT_TRUE(gateway::healthy(*port));
  EXPECT_TRUE(gateway::pid_alive(*pid));
  EXPECT_EQ(kit::read_file(log)->find("stop requested"), std::string::npos) << *kit::read_file(log);

  const gateway::Running running{*port, *pid, proc::start_mark(static_cast<pid_t>(*pid))};
  gateway::stop(data.path(), running, program);
  EXPECT_FALSE(gateway::pid_alive(*pid));
}

}  // namespace
