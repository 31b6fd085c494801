#include "shell/startup.h"

#include "base/runtime/timings.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <thread>

#include "shared/link/link.h"
#include "shared/remote/identity.h"
#include "base/runtime/threads.h"
#include "base/runtime/timings.h"
#include "shared/screens/screens.h"
#include "shared/tools/context.h"
#include "shared/workspace/workspace.h"
#include "platform/testing/forwarding_backend.h"
#include "shell/appearance.h"
#include "shell/gateway_thread.h"
#include "shell/tls_provider.h"
#include "shell/testing/fixture.h"
#include "shell/values.h"
#include "shell/windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Json;

class Trace {
 public:
  void add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

struct StartupTest : shell::testing::ShellTest {
  // Services that record each call in the trace and otherwise do the real work on the test's folders.
  std::shared_ptr<shell::Services> recording_services() {
    auto s = std::make_shared<shell::Services>(shell::default_services());
    s->start_update_task = [this](const platform::App&) { trace_.add("update task"); };
    s->locate_state_dir = [this]() -> kit::Result<fs::path> {
      trace_.add("data folder");
      if (!data_found_) return kit::error("this system has no application data directory");
      return data_dir_;
    };
    s->load_identity = [this](const fs::path& dir) {
      trace_.add("identity");
      return remote::load_identity(dir);
    };
    s->host_name = [this] {
      trace_.add("host name");
      return host_;
    };
    s->spawn_relay = [this](const std::shared_ptr<remote::RemoteState>& state) {
      trace_.add("relay");
      return remote::spawn_relay(state);
    };
    s->start_browser_install = [this](platform::App&, const fs::path& dir) {
      trace_.add("browser install " + dir.filename().string());
    };
    s->start_gateway_thread = [this](platform::App app, platform::Window window, fs::path resources) {
      trace_.add("gateway thread " + window.label() + " " + resources.filename().string());
      at_gateway_thread(app);
      app.dispatch([app] { app.exit(0); });
      return kit::Status();
    };
    s->shutdown_browser = [this](platform::App&) { trace_.add("browser shutdown"); };
    s->stop_gateway = [this](const platform::App&, const fs::path&, const gateway::Running& running) {
      trace_.add("stop gateway " + std::to_string(running.pid));
    };
    s->take_update = [this](const platform::App&) -> std::optional<update::HeldUpdate> {
      trace_.add("take update");
      return held_;
    };
    s->install_update = [this](const platform::App&, const update::HeldUpdate& held) {
      trace_.add("install " + held.update.version);
      return kit::Status(kit::error("the package is damaged"));
    };
    return s;
  }

  shell::StartOptions options(std::shared_ptr<shell::Services> services) {
    shell::StartOptions o;
    o.build_context = [this]() -> kit::Result<platform::Context> {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      std::size_t stack = 0;
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      trace_.add(stack >= 8u * 1024 * 1024 && std::this_thread::get_id() != test_thread_ ? "context on its thread"
                                                                                         : "context elsewhere");
      if (context_fault_) return kit::error(*context_fault_);
      return desktop::generated_context();
    };
    o.make_backend = [this] {
      platform::headless::Options h;
      h.app_data_dir = settings_dir_;
      if (fixed_resources_) h.resource_dir = resources_;
      return platform::headless::make(driver_, h);
    };
    o.services = std::move(services);
    return o;
  }

  // What the test looks at while the program runs, from the gateway thread's start.
  std::function<void(platform::App&)> at_gateway_thread = [](platform::App&) {};

  Trace trace_;
  bool data_found_ = true;
  std::string host_ = "desk";
  std::optional<update::HeldUpdate> held_;
  std::optional<std::string> context_fault_;
  fs::path resources_ = temp_.path() / "resources";
  bool fixed_resources_ = true;  // false: the folder beside the test program, which has none
  std::thread::id test_thread_ = std::this_thread::get_id();
};

TEST_F(StartupTest, StartsInOrderAndEndsWithTheExitSteps) {
  fs::create_directories(resources_);
  fs::create_directories(data_dir_);
  ASSERT_TRUE(gateway::write_running(data_dir_, {8080, 4242}));
  held_ = update::HeldUpdate{{"1.2.3", "http://127.0.0.1/packages/1.2.3", "signature"}, nullptr};
  std::optional<platform::headless::WindowState> waiting;
  std::shared_ptr<remote::RemoteState> remote;
  std::shared_ptr<gateway_link::LinkState> link;
  std::shared_ptr<shell::Values> values;
  std::shared_ptr<workspace::Workspace> space;
  std::shared_ptr<tools::Context> tools_context;
  std::shared_ptr<screens::Screens> screens;
  at_gateway_thread = [&](platform::App& app) {
    screens = app.state<screens::Screens>();
    waiting = driver_->state("main");
    remote = app.state<remote::RemoteState>();
    link = app.state<gateway_link::LinkState>();
    values = app.state<shell::Values>();
    space = app.state<workspace::Workspace>();
    tools_context = app.state<tools::Context>();
    link->on_needs_token();
    link->on_state(true);
  };
  ::testing::internal::CaptureStderr();
  int code = shell::start(options(recording_services()));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(trace_.steps(),
            (std::vector<std::string>{"context on its thread", "update task", "data folder", "identity",
                                      "host name", "relay", "browser install data",
                                      "gateway thread main resources", "browser shutdown", "data folder",
                                      "stop gateway 4242", "take update", "install 1.2.3"}));
  EXPECT_EQ(err, "update: version 1.2.3 could not be put in place: the package is damaged\n");
  EXPECT_FALSE(fs::exists(data_dir_ / "gateway.json"));

  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->url, "qel://localhost/index.html?appearance=system");
  EXPECT_TRUE(waiting->visible);
  // The application owns the values, the workspace and the tools' context; the link runs calls in that context.
  ASSERT_TRUE(values && space && tools_context);
  EXPECT_EQ(values->data_folder(), data_dir_);
  EXPECT_EQ(values->settings_folder(), settings_dir_);
  EXPECT_EQ(space->data_folder(), data_dir_);
  EXPECT_EQ(tools_context->workspace, space);
  ASSERT_TRUE(screens);
  EXPECT_EQ(screens->minimum_display(), std::chrono::milliseconds(1500));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->computer_name, "desk");
  EXPECT_TRUE(remote->relay_started());
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->is_running());
  EXPECT_EQ(link->tools(), tools_context);
  EXPECT_FALSE(shell::install_tls_provider());  // start passed the guard first
}

TEST_F(StartupTest, LinkCallbacksSendTheirEventsToEveryPage) {
  fs::create_directories(resources_);
  std::vector<platform::headless::Event> events;
  at_gateway_thread = [&](platform::App& app) {
    auto link = app.state<gateway_link::LinkState>();
    link->on_needs_token();
    link->on_state(true);
    link->on_state(false);
    events = driver_->events("main");
  };
  EXPECT_EQ(shell::start(options(recording_services())), 0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "link://needs-token");
  EXPECT_EQ(events[0].payload, nullptr);
  EXPECT_EQ(events[1].event, "link://state");
  EXPECT_EQ(events[1].payload, true);
  EXPECT_EQ(events[2].payload, false);

  // On a first start: a new seed, readable by this user only, in a folder only this user may enter.
  struct stat st {};
  ASSERT_EQ(::stat((data_dir_ / "remote-identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 43);
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StartupTest, WithoutADataFolderTheWaitingWindowStillOpens) {
  fs::create_directories(resources_);
  data_found_ = false;
  bool has_remote = true;
  std::optional<platform::headless::WindowState> waiting;
  std::shared_ptr<shell::Values> values;
  at_gateway_thread = [&](platform::App& app) {
    has_remote = app.state<remote::RemoteState>() != nullptr;
    values = app.state<shell::Values>();
    waiting = driver_->state("main");
  };
  EXPECT_EQ(shell::start(options(recording_services())), 0);
  EXPECT_EQ(trace_.steps(),
            (std::vector<std::string>{"context on its thread", "update task", "data folder",
                                      "gateway thread main resources", "browser shutdown", "data folder",
                                      "take update"}));
  EXPECT_FALSE(has_remote);
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->data_folder(), std::nullopt);
  EXPECT_FALSE(fs::exists(data_dir_));
}

TEST_F(StartupTest, ADamagedIdentityLeavesRemoteAccessOutAndTheFileAlone) {
  fs::create_directories(resources_);
  write(data_dir_ / "remote-identity", std::string(44, 'A'));
  bool has_remote = true;
  at_gateway_thread = [&](platform::App& app) { has_remote = app.state<remote::RemoteState>() != nullptr; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell::start(options(recording_services())), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "remote: continuing on a phone is unavailable: this computer's pairing identity is damaged\n");
  EXPECT_FALSE(has_remote);
  EXPECT_EQ(read(data_dir_ / "remote-identity"), std::string(44, 'A'));
  auto steps = trace_.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "relay"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "browser install data"), 1);
}

TEST_F(StartupTest, TheRelayEndpointIsTheVariableExactlyWhenSet) {
  fs::create_directories(resources_);
  struct Case {
    std::optional<std::string> variable;
    const char* endpoint;
  } cases[] = {{std::nullopt, "wss://relay.qel-orvane.invalid"}, {"", ""}, {" wss://x/ ", " wss://x/ "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    set_env("QEL_RELAY_URL", c.variable);
    std::string endpoint = "<none>";
    at_gateway_thread = [&](platform::App& app) { endpoint = app.state<remote::RemoteState>()->relay_endpoint; };
    EXPECT_EQ(shell::start(options(recording_services())), 0);
    EXPECT_EQ(endpoint, c.endpoint);
  }
}

TEST_F(StartupTest, PhonesSeeATrimmedNameOfAtMostAHundredCharacters) {
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string host;
    std::string name;
  } cases[] = {{"desk", "desk"},
               {"  desk\n", "desk"},
               {"", "Qel Orvane"},
               {" \t ", "Qel Orvane"},
               {long_name, long_name.substr(0, 200)},
               {std::string(150, 'a'), std::string(100, 'a')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(shell::phone_facing_name(c.host), c.name);
  }
}

TEST_F(StartupTest, AFailedContextBuildEndsWith101AndOneLine) {
  context_fault_ = "the embedded capabilities.json does not read";
  ::testing::internal::CaptureStderr();
  int code = shell::start(options(recording_services()));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err,
            "the framework's generated context panicked during its creation: the embedded capabilities.json does "
            "not read\n");
  EXPECT_EQ(trace_.steps(), std::vector<std::string>{"context on its thread"});
}

TEST_F(StartupTest, AContextBuildThatThrowsEndsTheSameWay) {
  auto o = options(recording_services());
  o.build_context = []() -> kit::Result<platform::Context> { throw std::runtime_error("generated code fault"); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell::start(std::move(o)), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the framework's generated context panicked during its creation: generated code fault\n");
  EXPECT_TRUE(trace_.steps().empty());
}

// Set before anything else, so that even a start that ends at once has it.
TEST_F(StartupTest, AWritePastTheFileSizeLimitDoesNotEndTheProgram) {
  ::signal(SIGXFSZ, SIG_DFL);
  auto o = options(recording_services());
  o.build_context = []() -> kit::Result<platform::Context> { return kit::error("no context"); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell::start(std::move(o)), 101);
  ::testing::internal::GetCapturedStderr();
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// Raised before anything else too: the phones, the gateway's requests and the tools share the descriptors.
TEST_F(StartupTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto o = options(recording_services());
  o.build_context = []() -> kit::Result<platform::Context> { return kit::error("no context"); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell::start(std::move(o)), 101);
  ::testing::internal::GetCapturedStderr();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST_F(StartupTest, AFailedBuildEndsWith101) {
  auto o = options(recording_services());
  o.build_context = []() -> kit::Result<platform::Context> {
    auto context = desktop::generated_context();
    context->capabilities[0].permissions.push_back("allow-everything");
    return context;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell::start(std::move(o)), 101);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("the shell could not start: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(trace_.steps().empty());
}

// A failed setup ends the program like a crash: no exit steps, so the gateway another copy shares keeps running.
TEST_F(StartupTest, MissingResourcesEndTheProgramWithoutTheExitSteps) {
  fixed_resources_ = false;
  bool exit_steps = false;
  auto services = recording_services();
  services->shutdown_browser = [&](platform::App&) { exit_steps = true; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell::start(options(services)), 101);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the application is missing its resources: "), std::string::npos) << err;
  EXPECT_FALSE(exit_steps);
  auto steps = trace_.steps();
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](auto& s) { return s.starts_with("gateway thread"); }), 0);
}

// The person closes a window at one step of the hand-over: right after the backend's `call` ("show", or "finish":
// the finishing script run in the waiting page) for the window `at` has run for the `nth` time, the window
// `closed` is closed, as a click on its close button closes it.
struct CloseAt {
  std::string call;
  std::string at;
  int nth;
  std::string closed;
};

class ClosingBackend : public platform::testing::ForwardingBackend {
 public:
  ClosingBackend(std::unique_ptr<platform::Backend> inner, CloseAt step)
      : ForwardingBackend(std::move(inner)), step_(std::move(step)) {}

  kit::Status create_window(std::uint64_t id, const platform::WindowOptions& options, const std::string& url,
                            const std::string& bridge) override {
    ids_[options.label] = id;
    return ForwardingBackend::create_window(id, options, url, bridge);
  }
  kit::Status show(std::uint64_t id) override {
    auto shown = ForwardingBackend::show(id);
    after("show", id);
    return shown;
  }
  kit::Status eval(std::uint64_t id, const std::string& script) override {
    auto ran = ForwardingBackend::eval(id, script);
    if (script.find("__qelDone") != std::string::npos) after("finish", id);
    return ran;
  }

 private:
  // On the main thread, as every backend call.
  void after(const std::string& call, std::uint64_t id) {
    if (call != step_.call || ids_[step_.at] != id || ++seen_ != step_.nth) return;
    (void)ForwardingBackend::close(ids_.at(step_.closed));
  }
  CloseAt step_;
  std::map<std::string, std::uint64_t> ids_;
  int seen_ = 0;
};

// The hand-over ends soundly whichever window is closed at whichever step: a closed chat window still has the
// waiting window closed in its turn, and the program then ends as it does when its last window is closed; a closed
// waiting window is skipped and the chat window is shown and focused.
TEST_F(StartupTest, TheHandOverEndsWhicheverWindowIsClosedAtWhicheverStep) {
  runtime::ScopedTimings quick([](runtime::Timings& t) {
    t.shell.finish_wait = std::chrono::milliseconds(20);
    t.shell.finish_check = std::chrono::milliseconds(2);
    t.shell.frame_watchdog = std::chrono::hours(1);  // only the steps below move a window in
  });
  fs::create_directories(resources_);
  struct Case {
    const char* name;
    CloseAt close;
    bool chat_takes_over;  // else the program ends by itself
  } cases[] = {
      {"the chat window, shown as it is built, before its page reports", {"show", "chat", 1, "chat"}, false},
      {"the waiting window, as the chat window is shown on being built", {"show", "chat", 1, "main"}, true},
      {"the chat window, while the waiting page finishes its bar", {"finish", "main", 1, "chat"}, false},
      {"the waiting window, while its page finishes its bar", {"finish", "main", 1, "main"}, true},
      {"the chat window, as the hand-over shows it", {"show", "chat", 2, "chat"}, false},
      {"the waiting window, as the hand-over shows the chat window", {"show", "chat", 2, "main"}, true},
  };
  // Long enough for a loaded machine: the wait ends as soon as the hand-over is over.
  constexpr auto kLimit = std::chrono::seconds(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread gateway;
    bool settled = false;
    auto services = recording_services();
    // The gateway thread's last steps: the chat window on the gateway's page, whose page then reports its first
    // frame (when its window is still there). Its handles do not keep the application.
    services->start_gateway_thread = [&](platform::App app, platform::Window main, fs::path) {
      const std::string origin = "http://127.0.0.1:9";
      EXPECT_TRUE(app.grant(shell::gateway_page_capability(origin)));
      gateway = std::thread([&, app = std::optional(app), main, origin]() mutable {
        auto chat = windows::build_window(*app, "chat", origin + "/chat/", main);
        app.reset();
        EXPECT_TRUE(chat) << chat.error_text();
        if (auto page = driver_->page("chat")) driver_->invoke(*page, "painted");
        // Once the hand-over is over the waiting window is gone, and the chat window is there alone, shown and
        // focused, or was closed.
        settled = driver_->wait_until([&] {
          if (driver_->state("main")) return false;
          auto shown = driver_->state("chat");
          return c.chat_takes_over ? shown && shown->visible && shown->focused : !shown;
        }, kLimit);
        // Then the person closes what is left (a waiting window the hand-over left too), and the program ends.
        if (chat) (void)chat->close();
        (void)main.close();
      });
      return kit::Status();
    };
    auto o = options(services);
    o.make_backend = [&, make = o.make_backend] { return std::make_unique<ClosingBackend>(make(), c.close); };
    EXPECT_EQ(shell::start(std::move(o)), 0);
    gateway.join();
    EXPECT_TRUE(settled);
  }
}

// The exit sequence on its own, with the real gateway stop.
struct ExitTest : StartupTest {
  void SetUp() override {
    StartupTest::SetUp();
    fs::create_directories(resources_);
    app_ = build(builder_);
  }
  runtime::ScopedTimings fast_{[](runtime::Timings& t) {
    t.gateway.stop_wait = std::chrono::milliseconds(200);
    t.gateway.stop_check = std::chrono::milliseconds(20);
  }};
  platform::Builder builder_;
  std::optional<platform::App> app_;
};

TEST_F(ExitTest, OnlyTheExitEventActs) {
  auto services = recording_services();
  for (auto event : {platform::RunEvent::ready, platform::RunEvent::exit_requested})
    shell::on_exit(*app_, event, *services);
  EXPECT_TRUE(trace_.steps().empty());
  shell::on_exit(*app_, platform::RunEvent::exit, *services);
  EXPECT_EQ(trace_.steps(), (std::vector<std::string>{"browser shutdown", "data folder", "take update"}));
}

TEST_F(ExitTest, AProcessThatIsNotTheGatewayIsNeverEnded) {
  pid_t child = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  fs::create_directories(data_dir_);
  ASSERT_TRUE(gateway::write_running(data_dir_, {8080, static_cast<std::uint32_t>(child)}));
  auto services = std::make_shared<shell::Services>(shell::default_services());
  services->locate_state_dir = [this]() -> kit::Result<fs::path> { return data_dir_; };
  shell::on_exit(*app_, platform::RunEvent::exit, *services);
  EXPECT_FALSE(fs::exists(data_dir_ / "stop"));  // it would never act on it: not asked, not waited for
  EXPECT_FALSE(fs::exists(data_dir_ / "gateway.json"));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

TEST_F(ExitTest, AHeldUpdateIsTakenOutAndItsFailureLogged) {
  auto services = std::make_shared<shell::Services>(shell::default_services());
  services->locate_state_dir = [this]() -> kit::Result<fs::path> { return data_dir_; };
  auto updates = app_->state<update::Updates>();
  if (!updates) {
    updates = std::make_shared<update::Updates>(runtime::runtime().executor());
    app_->manage(updates);
  }
  updates->hold({{"2.0.0", "http://127.0.0.1/packages/2.0.0", "signature"}, nullptr});
  ::testing::internal::CaptureStderr();
  shell::on_exit(*app_, platform::RunEvent::exit, *services);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("update: version 2.0.0 could not be put in place: ")) << err;
  EXPECT_EQ(updates->take_held(), std::nullopt);
}

TEST_F(ExitTest, AFinishedLoadStartsTheWatchdogAndAStartedOneDoesNot) {
  runtime::ScopedTimings quick_watchdog([](runtime::Timings& t) { t.shell.frame_watchdog = std::chrono::milliseconds(10); });
  platform::Builder builder = shell::assemble(recording_services());
  driver_.reset();
  platform::App app = build(builder, {}, false);
  for (const char* label : {"main", "chat"}) {
    platform::WindowOptions w;
    w.label = label;
    w.url = "index.html";
    w.visible = false;
    ASSERT_TRUE(app.create_window(w));
  }
  own_state(app);
  ::testing::internal::CaptureStderr();
  driver_->fire_page_load("chat", platform::PageLoad::started);
  driver_->fire_page_load("main", platform::PageLoad::finished);
  // The waiting window's watchdog shows it.
  EXPECT_TRUE(driver_->wait_until([&] { return driver_->state("main")->visible; }, std::chrono::seconds(60)));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("screens: main never reported a frame; moving it in anyway"), std::string::npos) << err;
  EXPECT_EQ(err.find("chat"), std::string::npos) << err;
}

TEST_F(ExitTest, AFinishedWaitingPageIsToldAgainAndAFailedChatPageEndsTheStart) {
  runtime::ScopedTimings quick_watchdog([](runtime::Timings& t) { t.shell.frame_watchdog = std::chrono::milliseconds(10); });
  platform::Builder builder = shell::assemble(recording_services());
  driver_.reset();
  platform::App app = build(builder, {}, false);
  for (const char* label : {"main", "chat"}) {
    platform::WindowOptions w;
    w.label = label;
    w.url = "index.html";
    w.visible = false;
    ASSERT_TRUE(app.create_window(w));
  }
  own_state(app);
  values_->set_gateway_origin("http://127.0.0.1:8085");
  ::testing::internal::CaptureStderr();
  screens_->show_progress(*app.window("main"), 8, "Starting the database");
  auto sent = driver_->scripts("main").size();
  driver_->fire_page_load("main", platform::PageLoad::finished);
  auto scripts = driver_->scripts("main");
  EXPECT_EQ(std::vector<std::string>(scripts.begin() + static_cast<std::ptrdiff_t>(sent), scripts.end()),
            std::vector<std::string>{"if (window.__qelProgress) window.__qelProgress(8)"});
  ASSERT_TRUE(driver_->wait_until([&] { return driver_->state("main")->visible; }));  // its watchdog ran

  driver_->fire_page_load("chat", platform::PageLoad::failed);
  driver_->pump();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(driver_->state("chat"));
  scripts = driver_->scripts("main");
  EXPECT_NE(scripts.back().find("`This window could not be opened: http://127.0.0.1:8085/chat/ did not load`"),
            std::string::npos)
      << scripts.back();
}

}  // namespace
