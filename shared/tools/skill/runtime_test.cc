#include "shared/tools/skill/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/process/process.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/threads.h"
#include "base/runtime/timings.h"
#include "tests/temp_dir.h"

namespace {
using namespace std::chrono_literals;

// A PATH holding only a folder of fake interpreters, for the length of one test.
class FakeRuntimes : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    saved_ = p ? p : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_.c_str(), 1);
  }
  void script(const std::string& name, const std::string& body) {
    auto p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return runtime::block_on(runtime_.executor(), std::move(a));
  }

  tests::TempDir dir_;
  runtime::Runtime runtime_{2};
  std::string saved_;
  runtime::ScopedTimings fast_{[](runtime::Timings& t) { t.skill.probe_limit = 300ms; }};
};

TEST_F(FakeRuntimes, ReportsEachKindWithItsFirstLine) {
  script("python3", "exit 1");                                   // fails its check: python is tried next
  script("python", "echo 'Python 3.0.1-fake' >&2");              // version on standard error only
  script("node", "exec /bin/sleep 600");                         // never answers in time
  script("bash", "printf 'GNU bash 9\\r\\nsecond line\\n'");
  script("pwsh", "true");                                        // prints nothing
  auto started = std::chrono::steady_clock::now();
  json::Value report = run(skill::runtime_report(300ms));
  EXPECT_EQ(json::write(report),
            R"({"Node.js":{"installed":false},"PowerShell 7":{"installed":true,"version":null},)"
            R"("Python 3":{"installed":true,"version":"Python 3.0.1-fake"},)"
            R"("bash":{"installed":true,"version":"GNU bash 9"}})");
  // The report ended the silent candidate instead of waiting for it (a margin no load comes near).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
}

TEST_F(FakeRuntimes, FindsTheFirstCandidateThatPasses) {
  script("python3", "exit 0");
  script("python", "exit 0");
  EXPECT_EQ(run(skill::find_runtime(skill::ScriptKind::python)), std::optional<std::string>("python3"));
  EXPECT_EQ(run(skill::find_runtime(skill::ScriptKind::node)), std::nullopt);
  std::filesystem::create_directory(dir_.path() / "bash");       // a folder is no program
  EXPECT_EQ(run(skill::find_runtime(skill::ScriptKind::bash)), std::nullopt);
}

TEST_F(FakeRuntimes, ACandidateOverTheLimitIsEndedWithItsGroup) {
  const auto pids = dir_.path() / "pids";
  script("node", "/bin/sleep 30 & echo $! >> " + pids.native() + "; echo $$ >> " + pids.native() + "; exec /bin/sleep 30");
  script("bash", "/bin/sleep 30 & echo $! >> " + pids.native() + "; exec /bin/sleep 30");
  EXPECT_EQ(run(skill::find_runtime(skill::ScriptKind::node)), std::nullopt);
  EXPECT_EQ(run(skill::runtime_version("bash", 300ms)), std::nullopt);
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 3u);
  for (pid_t pid : started) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(runtime::testing::eventually([pid] { return !proc::is_alive(pid); }, 5s));
  }
}

TEST(VersionLine, TakesTheFirstLineTrimmed) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"\n", ""},
      {"  v1.2 \r\nmore", "v1.2"},
      {"no line end", "no line end"},
      {"a\r\r\n", "a"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(skill::version_line(c.in), c.want);
  }
}

}  // namespace
