#include "shell/gateway/start_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "tests/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a lock folder with the given pid text (none: no file) last modified `age` ago (negative: future).
fs::path make_lock(const fs::path& data, std::optional<std::string> pid, std::chrono::seconds age) {
  auto dir = data / "starting.lock";
  fs::create_directory(dir);
  if (pid) std::ofstream(dir / "pid") << *pid;
  auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  utimbuf times{when, when};
  ::utime(dir.c_str(), &times);
  return dir;
}

TEST(StartLock, Staleness) {
  auto alive = [](std::uint32_t pid) { return pid == 100; };
  struct Case {
    const char* name;
    std::optional<std::string> pid;
    std::chrono::seconds age;
    bool stale;
  } cases[] = {
      {"holder ended, fresh", std::string("200"), 1s, true},
      {"holder alive, 181 s", std::string("100"), 181s, true},
      {"holder alive, 10 s", std::string(" +100\n"), 10s, false},
      {"empty pid, 10 s", std::string(""), 10s, false},
      {"text pid, 10 s", std::string("abc"), 10s, false},
      {"no pid file, 170 s", std::nullopt, 170s, false},
      {"no pid file, in the future", std::nullopt, -60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir data;
    auto dir = make_lock(data.path(), c.pid, c.age);
    EXPECT_EQ(gateway::lock_is_stale(dir, 180s, alive), c.stale);
  }
}

TEST(StartLock, TakenOnceRemovedOnEveryWayOut) {
  tests::TempDir data;
  auto alive = [](std::uint32_t) { return true; };
  {
    auto first = gateway::StartLock::take(data.path(), 180s, alive);
    ASSERT_TRUE(first);
    std::ifstream pid(data.path() / "starting.lock" / "pid");
    std::uint32_t n = 0;
    pid >> n;
    EXPECT_EQ(n, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(gateway::StartLock::take(data.path(), 180s, alive));  // fresh, held by a live process
  }
  EXPECT_FALSE(fs::exists(data.path() / "starting.lock"));
  make_lock(data.path(), std::string("1"), 500s);  // stale: taken over
  EXPECT_TRUE(gateway::StartLock::take(data.path(), 180s, alive));
}

}  // namespace
