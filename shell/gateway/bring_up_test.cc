// The bring-up against the stand-in gateway on the real port range (these tests run one at a time).
#include "shell/gateway/bring_up.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/process/process.h"
#include "shell/gateway/health.h"
#include "shell/gateway/process.h"
#include "shell/gateway/record.h"
#include "base/runtime/timings.h"
#include "tests/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path resources = QEL_RESOURCES;

struct Recorder : gateway::Screen {
  std::mutex m;
  std::vector<std::pair<int, std::string>> progress;
  std::vector<std::string> failures;
  void show_progress(std::uint8_t p, const std::string& t) override {
    std::lock_guard l(m);
    progress.emplace_back(p, t);
  }
  void show_failure(const std::string& t) override {
    std::lock_guard l(m);
    failures.push_back(t);
  }
};

// A listener on 127.0.0.1:port that accepts and drops connections, as long as it lives.
struct Squatter {
  int fd = -1;
  explicit Squatter(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Squatter() {
    if (fd >= 0) ::close(fd);
  }
};

// The first of `ports` that another program already uses, if any.
std::optional<std::uint16_t> busy(std::initializer_list<std::uint16_t> ports) {
  for (auto port : ports)
    if (gateway::something_listens(port, 200ms) || !gateway::can_listen(port)) return port;
  return std::nullopt;
}

// Waits until nothing listens on 127.0.0.1:`port` any more, at most a minute: a process ended by force closes its
// sockets once it is gone, a moment after the signal.
bool stops_listening(std::uint16_t port) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (!gateway::something_listens(port, 200ms)) return true;
  return false;
}

std::string in_use(std::uint16_t port) {
  return "port " + std::to_string(port) + " is in use by another program; this test needs it free";
}

class BringUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("APPDATA")) saved_ = old;
    setenv("APPDATA", base_.path().c_str(), 1);
    setenv("QEL_STANDIN_FLAGS", "--migrations=3 --migration-ms=5", 1);
    timings_.emplace([](runtime::Timings& t) {
      t.gateway.other_start_wait = 3s;
      t.gateway.answer_wait = 3s;
      t.gateway.pass_pause = 20ms;
      t.gateway.stop_wait = 1s;
      t.gateway.stop_check = 20ms;
    });
  }
  void TearDown() override {
    // Stop whatever gateway the test left recorded.
    if (auto r = gateway::read_running(data())) gateway::stop(data(), *r, program());
    if (saved_) setenv("APPDATA", saved_->c_str(), 1); else unsetenv("APPDATA");
    unsetenv("QEL_STANDIN_FLAGS");
  }
  // Two minutes for the launched gateway to answer: longer than any of these tests may take.
  void wait_long_for_an_answer(runtime::Duration pass_pause) {
    timings_.emplace([pass_pause](runtime::Timings& t) {
      t.gateway.answer_wait = 120s;
      t.gateway.pass_pause = pass_pause;
      t.gateway.stop_wait = 1s;
      t.gateway.stop_check = 20ms;
    });
  }
  fs::path data() const { return base_.path() / "Qel Orvane"; }
  fs::path program() const { return gateway::gateway_program(resources); }

  tests::TempDir base_;
  std::optional<std::string> saved_;
  std::optional<runtime::ScopedTimings> timings_;
  Recorder screen_;
};

TEST_F(BringUp, StartsOnTheFirstFreePortRecordsAndShowsReady) {
  if (auto taken = busy({8080, 8081})) GTEST_SKIP() << in_use(*taken);
  Squatter taken(8080);
  ASSERT_GE(taken.fd, 0);
  auto port = gateway::start_or_join(resources, screen_);
  ASSERT_TRUE(port) << (screen_.failures.empty() ? "" : screen_.failures.front());
  EXPECT_EQ(*port, 8081);
  auto record = gateway::read_running(data());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->port, 8081);
  EXPECT_TRUE(record->started);
  EXPECT_TRUE(gateway::is_gateway(*record, program()));
  EXPECT_EQ(screen_.progress.back(), (std::pair<int, std::string>{100, "Ready"}));
  EXPECT_FALSE(fs::exists(data() / "starting.lock"));
  EXPECT_TRUE(fs::exists(data() / "run" / "gateway.log"));

  // A second instance joins it: no new process, same port.
  Recorder second;
  EXPECT_EQ(gateway::start_or_join(resources, second), 8081);
  EXPECT_EQ(gateway::read_running(data())->pid, record->pid);
  EXPECT_EQ(second.progress, (std::vector<std::pair<int, std::string>>{{100, "Ready"}}));

  // Stopping it through the stop file.
  gateway::stop(data(), *record, program());
  EXPECT_FALSE(gateway::pid_alive(record->pid));
}

// Asked to give up (the program exits), the bring-up answers none without a failure on the screen: before the
// launch it launches nothing; while the launched gateway starts it returns at once, the gateway recorded for
// the exit to stop.
TEST_F(BringUp, GivingUpLaunchesNothingMoreAndLeavesTheLaunchedGatewayRecorded) {
  if (auto taken = busy({8080})) GTEST_SKIP() << in_use(*taken);
  wait_long_for_an_answer(300ms);
  {
    SCOPED_TRACE("asked before it starts");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(gateway::start_or_join(resources, screen_, {}, stop.get_token()));
    EXPECT_FALSE(gateway::read_running(data()));
    EXPECT_FALSE(fs::exists(data() / "run" / "gateway.log"));
  }
  {
    SCOPED_TRACE("asked while the launched gateway starts");
    tests::TempDir outside;
    const std::string flags = "--migrations=2 --migration-ms=1 --hold=" + (outside.path() / "go").string();
    setenv("QEL_STANDIN_FLAGS", flags.c_str(), 1);
    std::stop_source stop;
    std::promise<std::optional<std::uint16_t>> answer;
    auto answered = answer.get_future();
    std::thread bring_up([&] { answer.set_value(gateway::start_or_join(resources, screen_, {}, stop.get_token())); });
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !gateway::read_running(data()) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    stop.request_stop();
    const bool returned = answered.wait_for(20s) == std::future_status::ready;  // a hang's limit
    bring_up.join();
    ASSERT_TRUE(returned);
    EXPECT_FALSE(answered.get());
    auto record = gateway::read_running(data());
    ASSERT_TRUE(record);
    EXPECT_TRUE(gateway::pid_alive(record->pid));
  }
  EXPECT_EQ(screen_.failures, std::vector<std::string>{});
}

TEST_F(BringUp, NoFreePortLaunchesNothing) {
  std::vector<std::unique_ptr<Squatter>> all;
  for (std::uint16_t p = 8080; p <= 8119; ++p) all.push_back(std::make_unique<Squatter>(p));
  EXPECT_FALSE(gateway::start_or_join(resources, screen_));
  ASSERT_EQ(screen_.failures.size(), 1u);
  EXPECT_EQ(screen_.failures[0],
            "every address this application can be reached on is in use (ports 8080-8119). Close whatever is "
            "using them and start it again.");
  EXPECT_FALSE(gateway::read_running(data()));
  EXPECT_FALSE(fs::exists(data() / "starting.lock"));
}

// A healthy gateway is joined only when the recorded process is the gateway program and holds the listener.
TEST_F(BringUp, AHealthySquatterOnTheRecordedPortIsNotJoined) {
  if (auto taken = busy({8080, 8090})) GTEST_SKIP() << in_use(*taken);
  fs::create_directories(data());
  tests::TempDir elsewhere;
  auto start_standin = [&](std::uint16_t port) {
    proc::Command c{.program = program(), .args = {"orvane"},
                    .env = {{"QEL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                            {"QEL_ORVANE_STATE", elsewhere.path().string()}}};
    auto child = proc::start(c);
    EXPECT_TRUE(child);
    for (int i = 0; i < 200 && !gateway::healthy(port); ++i) std::this_thread::sleep_for(20ms);
    return std::move(*child);
  };
  auto squatter = start_standin(8080);
  auto other = start_standin(8090);
  proc::Job squatter_job(squatter), other_job(other);
  struct Case {
    const char* name;
    std::uint32_t pid;
  } cases[] = {
      {"recorded process is not the gateway program", static_cast<std::uint32_t>(::getpid())},
      {"recorded gateway does not hold the port", static_cast<std::uint32_t>(other.pid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gateway::write_running(data(), {8080, c.pid}));
    Recorder screen;
    auto port = gateway::start_or_join(resources, screen);
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 8080);
    EXPECT_NE(*port, 8090);
    auto started = gateway::read_running(data());
    EXPECT_NE(started->pid, c.pid);
    gateway::stop(data(), *started, program());
  }
  // The genuine record is joined.
  ASSERT_TRUE(gateway::write_running(data(), {8080, static_cast<std::uint32_t>(squatter.pid())}));
  Recorder screen;
  EXPECT_EQ(gateway::start_or_join(resources, screen), 8080);
  fs::remove(data() / "gateway.json");
}

TEST_F(BringUp, NeverHealthyIsStoppedAndForgotten) {
  if (auto taken = busy({8080})) GTEST_SKIP() << in_use(*taken);
  setenv("QEL_STANDIN_FLAGS", "--migrations=1 --migration-ms=1 --never-healthy --ignore-stop --child", 1);
  runtime::ScopedTimings short_wait([](runtime::Timings& t) { t.gateway.answer_wait = 600ms; });
  EXPECT_FALSE(gateway::start_or_join(resources, screen_));
  ASSERT_EQ(screen_.failures.size(), 1u);
  EXPECT_EQ(screen_.failures[0], "the gateway did not start. Its log is in the application data folder.");
  EXPECT_FALSE(fs::exists(data() / "gateway.json"));
  EXPECT_FALSE(fs::exists(data() / "starting.lock"));
  EXPECT_TRUE(fs::exists(data() / "stop"));
  // Ended by force with its child: nothing listens on 8080 any more.
  EXPECT_TRUE(stops_listening(8080));
}

// A gateway that ends during its start fails the start at once, with the gateway's last line, not after the wait
// for an answer (two minutes here: the bring-up gets 20 s, and is then asked to give up so that a hang ends).
TEST_F(BringUp, AGatewayThatEndsWhileStartingFailsAtOnceWithItsLastLine) {
  if (auto taken = busy({8080})) GTEST_SKIP() << in_use(*taken);
  wait_long_for_an_answer(20ms);
  const std::string failure = "the gateway did not start. Its log is in the application data folder.";
  struct Case {
    const char* name;
    const char* flags;
    const char* earlier;  // an earlier run's lines in the log
    std::string shown;    // what follows the failure text
    bool whole;           // the line is all of it (else it goes on with the line's time)
  } cases[] = {
      {"it refuses its arguments", "--no-such-flag", "", " Its last line: qel: unknown flag --no-such-flag", true},
      {"it logs why", "--crash", "",
       " Its last line: {\"level\":\"INFO\",\"msg\":\"database server exited unexpectedly\",\"time\":", false},
      {"it says nothing; an earlier run's line is not its", "--crash --silent", "an earlier run's last line\n", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("QEL_STANDIN_FLAGS", c.flags, 1);
    fs::create_directories(data() / "run");
    std::ofstream(data() / "run" / "gateway.log", std::ios::trunc) << c.earlier;
    Recorder screen;
    std::stop_source stop;
    std::promise<std::optional<std::uint16_t>> answer;
    auto answered = answer.get_future();
    std::thread bring_up([&] { answer.set_value(gateway::start_or_join(resources, screen, {}, stop.get_token())); });
    const bool returned = answered.wait_for(20s) == std::future_status::ready;
    stop.request_stop();
    bring_up.join();
    ASSERT_TRUE(returned) << "still waiting on a gateway that has ended";
    EXPECT_FALSE(answered.get());
    ASSERT_EQ(screen.failures.size(), 1u);
    if (c.whole) {
      EXPECT_EQ(screen.failures[0], failure + c.shown);
    } else {
      EXPECT_EQ(screen.failures[0].substr(0, failure.size() + c.shown.size()), failure + c.shown);
    }
    EXPECT_FALSE(fs::exists(data() / "gateway.json"));
    EXPECT_FALSE(fs::exists(data() / "starting.lock"));
    for (const auto& shown : screen.progress) EXPECT_NE(shown.first, 100) << shown.second;
  }
}

TEST_F(BringUp, WaitsForAnotherInstanceThenTakesOverAStaleLock) {
  fs::create_directories(data() / "starting.lock");
  std::ofstream(data() / "starting.lock" / "pid") << ::getppid();  // alive, fresh
  std::optional<runtime::ScopedTimings> short_wait(std::in_place, [](runtime::Timings& t) { t.gateway.other_start_wait = 300ms; });
  EXPECT_FALSE(gateway::start_or_join(resources, screen_));
  ASSERT_EQ(screen_.failures.size(), 1u);
  EXPECT_EQ(screen_.failures[0], "another window is still starting the gateway");
  EXPECT_TRUE(fs::exists(data() / "starting.lock"));  // the other instance's lock stays

  short_wait.reset();
  std::ofstream(data() / "starting.lock" / "pid") << 999999;  // its holder has ended
  Recorder again;
  EXPECT_TRUE(gateway::start_or_join(resources, again));
  EXPECT_TRUE(again.failures.empty());
}

// While another instance starts the gateway, progress comes only from what is appended to the log after the
// wait began: an earlier run's lines never report this start as further on than it is.
TEST_F(BringUp, WaitingOnAnotherInstanceReadsOnlyWhatIsAppendedMeanwhile) {
  // Appends `appended` to the log once the first progress has been shown, as the other instance would.
  struct Appending : Recorder {
    fs::path log;
    std::string appended;
    void show_progress(std::uint8_t p, const std::string& t) override {
      Recorder::show_progress(p, t);
      if (!appended.empty()) std::ofstream(log, std::ios::app) << std::exchange(appended, {});
    }
  };
  struct Case {
    const char* name;
    const char* earlier;
    const char* appended;
    std::pair<int, std::string> last;
  } cases[] = {
      {"an earlier run was listening", "http server listening on 127.0.0.1:8080\n", "", {8, "Starting the database"}},
      {"an earlier run applied migrations", "goose: OK   1\ngoose: OK   2\n", "", {8, "Starting the database"}},
      {"this start migrates after an earlier run listened", "http server listening on 127.0.0.1:8080\n",
       "goose: migrating\n", {12, "Preparing the database"}},
      {"this start applied one migration after an earlier run's two", "OK   1\nOK   2\n", "OK   1\n",
       {20, "Preparing the database (1 of 12)"}},  // the stand-in's resources count 12
  };
  runtime::ScopedTimings short_wait([](runtime::Timings& t) { t.gateway.other_start_wait = 200ms; });
  fs::create_directories(data() / "run");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data() / "starting.lock");
    std::ofstream(data() / "starting.lock" / "pid") << ::getppid();  // alive, fresh
    std::ofstream(data() / "run" / "gateway.log", std::ios::trunc) << c.earlier;
    Appending screen;
    screen.log = data() / "run" / "gateway.log";
    screen.appended = c.appended;
    EXPECT_FALSE(gateway::start_or_join(resources, screen));
    EXPECT_EQ(screen.failures, (std::vector<std::string>{"another window is still starting the gateway"}));
    ASSERT_GE(screen.progress.size(), 2u);
    EXPECT_EQ(screen.progress.back(), c.last);
    for (const auto& shown : screen.progress) EXPECT_NE(shown.first, 100) << shown.second;
  }
}

TEST_F(BringUp, ARecordThatCannotBeWrittenEndsTheStartedGateway) {
  if (auto taken = busy({8080})) GTEST_SKIP() << in_use(*taken);
  fs::create_directories(data() / "gateway.json");  // a folder where the record goes
  EXPECT_FALSE(gateway::start_or_join(resources, screen_));
  ASSERT_EQ(screen_.failures.size(), 1u);
  EXPECT_EQ(screen_.failures[0].rfind("cannot record the gateway: ", 0), 0u);
  EXPECT_TRUE(stops_listening(8080));
}

}  // namespace
