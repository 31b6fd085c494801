// The gtk backend when the X server it draws on goes away: the application ends through its exit steps, with a
// log line, and the jobs it started end with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/kit/files.h"
#include "platform/process/process.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Reads `fd` into `text` until `want` is in it (none: to the stream's end); false when the stream ends first, or
// `limit` passes first (a hang).
bool read_until(const proc::Fd& fd, std::string& text, std::optional<std::string_view> want,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!want || text.find(*want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !want;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// A virtual X server of this test's own: killing it is the end of a desktop session, seen from its clients.
struct PrivateDisplay {
  proc::Child server;
  std::string name;  // ":N"
};

kit::Result<PrivateDisplay> start_display() {
  // The server picks a free display number and writes it to the descriptor given.
  proc::Command command{.program = "/usr/bin/Xvfb",
                        .args = {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                        .out = proc::Stdio::pipe()};
  auto server = proc::start(command);
  if (!server) return server.error();
  proc::Fd out = server->take_stdout();
  std::string number;
  if (!read_until(out, number, "\n", 60s)) return kit::error("the X server gave no display number: " + number);
  number.pop_back();
  return PrivateDisplay{std::move(*server), ":" + number};
}

// Runs the program on a display of its own and ends that display's server `how`.
void lose_display(proc::Ending how) {
  tests::TempDir temp;
  auto display = start_display();
  ASSERT_TRUE(display) << display.error_text();
  proc::Job server_job(display->server);  // ends the server however the test ends

  auto log = proc::open_for_append(temp.path() / "stderr");
  ASSERT_TRUE(log) << log.error_text();
  // The toolkit's objects left behind by the lost display are not what this test looks at.
  proc::Command command{.program = QEL_DISPLAY_LOSS_APP,
                        .env = {{"DISPLAY", display->name}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"},
                                {"ASAN_OPTIONS", "detect_leaks=0"}},
                        .out = proc::Stdio::pipe(),
                        .err = proc::Stdio::file(*log)};
  auto app = proc::start(command);
  ASSERT_TRUE(app) << app.error_text();
  proc::Job app_job(*app);
  proc::Fd out = app->take_stdout();
  std::string said;
  ASSERT_TRUE(read_until(out, said, "loaded\n", 120s)) << said;
  auto job_at = said.find("job ");
  ASSERT_NE(job_at, std::string::npos) << said;
  const pid_t job = std::stoi(said.substr(job_at + 4));
  // Whatever the outcome, the job's process does not outlive the test.
  std::shared_ptr<void> end_job(nullptr, [job](void*) {
    if (proc::is_alive(job)) ::kill(job, SIGKILL);
  });
  ASSERT_TRUE(proc::is_alive(job));

  display->server.signal(how);
  auto server_gone = display->server.wait(60s);
  ASSERT_TRUE(server_gone && *server_gone);
  std::error_code ignored;  // what a killed server leaves behind
  std::filesystem::remove("/tmp/.X" + display->name.substr(1) + "-lock", ignored);
  std::filesystem::remove("/tmp/.X11-unix/X" + display->name.substr(1), ignored);
  auto ended = app->wait(120s);
  ASSERT_TRUE(ended && *ended) << "the application did not end";
  EXPECT_TRUE(read_until(out, said, std::nullopt, 10s));
  // The job is ended by force as the application ends; its end is seen soon after.
  bool job_alive = true;
  for (auto end = std::chrono::steady_clock::now() + 10s; job_alive && std::chrono::steady_clock::now() < end;) {
    job_alive = proc::is_alive(job);
    if (job_alive) std::this_thread::sleep_for(10ms);
  }

  auto text = kit::read_file(temp.path() / "stderr");
  ASSERT_TRUE(text);
  EXPECT_EQ((*ended)->code, 1) << *text;
  EXPECT_NE(said.find("exit\n"), std::string::npos) << "the exit event did not come:\n" << said << *text;
  EXPECT_FALSE(job_alive);
  EXPECT_NE(text->find("platform: the connection to the display " + display->name + " was lost; the program ends"),
            std::string::npos)
      << *text;
}

TEST(GtkDisplayLoss, TheApplicationEndsThroughItsExitStepsAndItsJobsEnd) {
  struct Case {
    const char* name;
    proc::Ending how;
  } cases[] = {{"the server is killed", proc::Ending::force}, {"the server is asked to end", proc::Ending::ask}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lose_display(c.how);
  }
}

}  // namespace
