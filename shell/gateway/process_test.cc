// Stopping the process that gateway.json names, when it is not a running gateway.
#include "shell/gateway/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "shared/runtime/timings.h"
#include "tests/temp_dir.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A live process that is not the gateway is neither asked to stop nor waited for; one that has ended is asked
// once (the stop file) and not waited for. Neither is ended by force.
TEST(GatewayStop, OnlyALiveGatewayIsAskedAndWaitedFor) {
  rt::ScopedTimings long_wait([](rt::Timings& t) {
    t.gateway.stop_wait = 5s;
    t.gateway.stop_check = 20ms;
  });
  struct Case {
    const char* name;
    bool alive;
    bool stop_file;
  } cases[] = {
      {"a live process that is not the gateway", true, false},
      {"a process that has ended", false, true},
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
    gateway::stop(data.path(), static_cast<std::uint32_t>(child), data.path() / "qel");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(fs::exists(data.path() / "stop"), c.stop_file);
    if (c.alive) {
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
}

}  // namespace
