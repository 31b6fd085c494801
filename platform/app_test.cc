#include "platform/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/backends/headless.h"
#include "platform/dialogs.h"
#include "platform/internal/core.h"
#include "platform/store.h"
#include "platform/testing/forwarding_backend.h"
#include "platform/updater.h"
#include "base/kit/internal/random_source.h"

namespace {

using namespace platform;

Context test_context() {
  Context context;
  context.config = Config{"Qel Orvane", "0.1.0", "qel-orvane", {"https://updates.invalid/{{target}}", "key"}};
  context.permission_sets = {PermissionSet{"allow-screens", {"painted", "ping"}, {}}};
  context.capabilities = {Capability{"embedded", "", {"main", "chat"}, {}, {"core:default", "allow-screens"}}};
  return context;
}

WindowOptions opts(std::string label, std::string url) {
  WindowOptions options;
  options.label = std::move(label);
  options.url = std::move(url);
  return options;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<headless::Driver> driver;
  std::vector<std::string> trace;

  App build(Builder& builder) {
    auto app = builder.build(test_context(), headless::make(driver));
    EXPECT_TRUE(app) << app.error_text();
    return *app;
  }
  // An application whose every command answers "ok".
  App build_answering_ok() {
    Builder builder;
    builder.invoke_handler([](Invoke& call) {
      call.resolve("ok");
      return true;
    });
    return build(builder);
  }
};

class Recorder : public Plugin {
 public:
  Recorder(std::string name, std::vector<std::string>* trace) : name_(std::move(name)), trace_(trace) {}
  std::string_view name() const override { return name_; }
  kit::Status init(App&) override {
    trace_->push_back("init " + name_);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* trace_;
};

TEST_F(Fixture, PluginsStartInOrderAtBuildAndSetupRunsAtReadyBeforeTheReadyEvent) {
  Builder builder;
  builder.plugin(std::make_shared<Recorder>("updater", &trace))
      .plugin(std::make_shared<Recorder>("store", &trace))
      .plugin(std::make_shared<Recorder>("dialogs", &trace))
      .setup([&](App& app) {
        trace.push_back("setup");
        EXPECT_TRUE(app.on_main_thread());
        return kit::Status();
      });
  App app = build(builder);
  EXPECT_EQ(trace, (std::vector<std::string>{"init updater", "init store", "init dialogs"}));
  int code = app.run([&](App& a, RunEvent e) {
    trace.push_back(e == RunEvent::ready ? "ready" : e == RunEvent::exit_requested ? "exit requested" : "exit");
    if (e == RunEvent::ready) a.exit(3);
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(trace, (std::vector<std::string>{"init updater", "init store", "init dialogs", "setup", "ready",
                                             "exit requested", "exit"}));
}

TEST_F(Fixture, AFailedSetupEndsTheRunWith101) {
  Builder builder;
  builder.setup([](App&) { return kit::Status(kit::error("no window")); });
  App app = build(builder);
  std::vector<RunEvent> events;
  EXPECT_EQ(app.run([&](App&, RunEvent e) { events.push_back(e); }), 101);
  EXPECT_TRUE(events.empty()) << "a failed setup ends the program without ready or exit events";
}

TEST_F(Fixture, AFailingPluginStopsTheBuild) {
  struct Broken : Plugin {
    std::string_view name() const override { return "store"; }
    kit::Status init(App&) override { return kit::error("disk on fire"); }
  };
  Builder builder;
  builder.plugin(std::make_shared<Broken>());
  auto app = builder.build(test_context(), headless::make(driver));
  ASSERT_FALSE(app);
  EXPECT_NE(app.error_text().find("disk on fire"), std::string::npos);
}

TEST_F(Fixture, ManagedStateReachesCommandsAndAMissingOneNamesItself) {
  struct Link {
    int up = 42;
  };
  struct Remote {};
  Builder builder;
  builder.invoke_handler([](Invoke& call) {
    if (call.command() == "painted") {
      auto link = call.state<Link>("link");
      if (!link) return call.reject(link.error_text()), true;
      call.resolve((*link)->up);
      return true;
    }
    auto remote = call.state<Remote>("remote");
    if (!remote) call.reject(remote.error_text());
    return true;
  });
  App app = build(builder);
  EXPECT_TRUE(app.manage(std::make_shared<Link>()));
  EXPECT_FALSE(app.manage(std::make_shared<Link>()));
  ASSERT_TRUE(app.create_window(opts("main", "index.html")));
  auto page = driver->page("main");
  auto painted = driver->invoke(*page, "painted");
  EXPECT_EQ(painted->value(), 42);
  auto ping = driver->invoke(*page, "ping");
  EXPECT_EQ(ping->error(), "command ping needs the state `remote`, which this application does not manage");
}

TEST_F(Fixture, WindowsAreCreatedAsAskedAndSnapshottedWithTheirColours) {
  Builder builder;
  App app = build(builder);
  WindowOptions options;
  options.label = "main";
  options.url = "index.html?appearance=dark";
  options.title = "Qel Orvane";
  options.inner_size = {1180, 820};
  options.min_inner_size = Size{720, 560};
  options.visible = false;
  options.window_colour = Colour{28, 30, 34, 255};
  options.webview_colour = Colour{28, 30, 34, 255};
  options.init_scripts = {"window.__QEL_APPEARANCE__ = \"dark\";"};
  auto w = app.create_window(options);
  ASSERT_TRUE(w) << w.error_text();
  auto state = driver->state("main");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->url, "qel://localhost/index.html?appearance=dark");
  EXPECT_EQ(state->title, "Qel Orvane");
  EXPECT_EQ(state->inner_size, (Size{1180, 820}));
  EXPECT_EQ(state->min_inner_size, (Size{720, 560}));
  EXPECT_FALSE(state->visible);
  EXPECT_EQ(state->init_scripts, options.init_scripts);
  EXPECT_FALSE(app.create_window(options)) << "a second window with the same label";

  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->focus());
  ASSERT_TRUE(w->set_position({40, 50}));
  ASSERT_TRUE(w->set_size({900, 700}));
  EXPECT_EQ(*w->outer_position(), (Position{40, 50}));
  EXPECT_EQ(*w->inner_size(), (Size{900, 700}));
  EXPECT_FALSE(*w->is_minimised());
  driver->set_minimised("main", true);
  EXPECT_TRUE(*w->is_minimised());
  driver->set_failing("main", headless::Question::position, true);
  EXPECT_FALSE(w->outer_position());
  EXPECT_TRUE(driver->state("main")->visible);
  EXPECT_TRUE(driver->state("main")->focused);

  ASSERT_TRUE(w->set_window_colour({250, 251, 252, 255}));
  ASSERT_TRUE(w->set_webview_colour({250, 251, 252, 255}));
  auto shots = app.windows();
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].window.label(), "main");
  EXPECT_EQ(shots[0].window_colour, (Colour{250, 251, 252, 255}));
  EXPECT_EQ(shots[0].webview_colour, (Colour{250, 251, 252, 255}));
}

TEST_F(Fixture, WindowOperationsFromOtherThreadsRunOnTheMainThread) {
  Builder builder;
  App app = build(builder);
  auto w = app.create_window(opts("main", "index.html"));
  ASSERT_TRUE(w);
  std::thread::id ran_on;
  kit::Result<Size> size = kit::error("not asked");
  std::atomic<bool> asked{false};
  std::thread other([&] {
    EXPECT_FALSE(app.on_main_thread());
    EXPECT_TRUE(w->eval("1 + 1"));
    EXPECT_TRUE(app.dispatch([&] { ran_on = std::this_thread::get_id(); }));
    size = w->inner_size();  // waits for the main thread
    asked = true;
  });
  ASSERT_TRUE(driver->wait_until([&] { return asked.load(); }));
  other.join();
  ASSERT_TRUE(size) << size.error_text();
  EXPECT_EQ(*size, (Size{800, 600}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(driver->scripts("main"), (std::vector<std::string>{"1 + 1"}));
}

TEST_F(Fixture, QuestionsFailOnceTheLoopHasEnded) {
  Builder builder;
  App app = build(builder);
  auto w = app.create_window(opts("main", "index.html"));
  ASSERT_TRUE(w);
  std::thread runner([&] { app.run([](App& a, RunEvent e) { if (e == RunEvent::ready) a.exit(0); }); });
  runner.join();
  auto size = w->inner_size();
  EXPECT_FALSE(size);
  EXPECT_FALSE(app.dispatch([] {}));
}

// The window-closed hook hears of the first (closed, yet still named) and not of the last, whose close asks the
// exit.
TEST_F(Fixture, ClosingTheLastWindowEndsTheRun) {
  std::vector<std::string> closed;
  Builder builder;
  builder.on_window_closed([&](App& app, const Window& w) {
    EXPECT_TRUE(app.on_main_thread());
    EXPECT_FALSE(app.window(w.label()));
    EXPECT_EQ(w.show().error_text(), "the window " + w.label() + " is closed");
    closed.push_back(w.label());
  });
  builder.setup([](App& app) {
    auto main = app.create_window(opts("main", "index.html"));
    auto chat = app.create_window(opts("chat", "index.html"));
    if (!main || !chat) return kit::Status(kit::error("no windows"));
    std::thread([main = *main, chat = *chat] {
      (void)main.close();
      (void)chat.close();
    }).detach();
    return kit::Status();
  });
  App app = build(builder);
  std::vector<RunEvent> events;
  EXPECT_EQ(app.run([&](App&, RunEvent e) { events.push_back(e); }), 0);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exit_requested, RunEvent::exit}));
  EXPECT_TRUE(app.windows().empty());
  EXPECT_EQ(closed, std::vector<std::string>{"main"});
}

// By the exit event the windows are gone and no work reaches the main thread any more: the exit steps may wait,
// and nothing is left standing (or waiting for an answer) meanwhile. Windows that close with the exit do not reach
// the window-closed hook.
TEST_F(Fixture, TheWindowsCloseAndTheMainThreadsQueueEndsBeforeTheExitEvent) {
  int closed = 0;
  Builder builder;
  builder.on_window_closed([&](App&, const Window&) { ++closed; });
  builder.setup([](App& app) {
    auto main = app.create_window(opts("main", "index.html"));
    if (!main) return kit::Status(main.error());
    auto chat = app.create_window(opts("chat", "index.html"));
    if (!chat) return kit::Status(chat.error());
    app.exit(0);
    return kit::Status();
  });
  App app = build(builder);
  std::optional<std::size_t> windows_at_exit;
  std::optional<bool> dispatched_at_exit;
  EXPECT_EQ(app.run([&](App& a, RunEvent e) {
    if (e != RunEvent::exit) return;
    windows_at_exit = a.windows().size();
    dispatched_at_exit = a.dispatch([] {});
  }), 0);
  EXPECT_EQ(windows_at_exit, 0u);
  EXPECT_EQ(dispatched_at_exit, false);
  EXPECT_EQ(closed, 0);
}

// A backend whose display goes away at a moment the test picks, as the gtk backend's can: the break is met on the
// main thread, which then runs what is left of the exit through end_without_backend. There the process would end;
// here the loop ends instead, so that run() returns and the test can look. It also tells when work was posted.
class LosingBackend : public platform::testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  kit::Status attach(internal::Core& core) override {
    core_ = &core;
    return ForwardingBackend::attach(core);
  }
  void wake() override {
    {
      std::lock_guard lock(mu_);
      ++wakes_;
    }
    woken_.notify_all();
    ForwardingBackend::wake();
  }
  kit::Status close(std::uint64_t id) override {
    if (lose_at_close) {
      lose_at_close = false;  // the process would have ended at the first
      lose();
    }
    return ForwardingBackend::close(id);
  }

  // The break: the exit steps run, then the loop ends.
  void lose() {
    lost_with = core_->end_without_backend(1);
    if (after_loss) after_loss();
    inner().quit_loop();
  }
  int wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }
  // Waits until work was posted after the count `seen`.
  bool wait_for_wake_after(int seen) {
    std::unique_lock lock(mu_);
    return woken_.wait_for(lock, std::chrono::seconds(10), [&] { return wakes_ > seen; });
  }

  bool lose_at_close = false;  // the break is met when the windows close, as the loop has ended
  std::function<void()> after_loss;  // where the process would end
  std::optional<int> lost_with;

 private:
  internal::Core* core_ = nullptr;
  std::mutex mu_;
  std::condition_variable woken_;
  int wakes_ = 0;
};

struct DisplayLoss : Fixture {
  App build_losing(Builder& builder) {
    auto made = std::make_unique<LosingBackend>(headless::make(driver));
    backend = made.get();
    auto app = builder.build(test_context(), std::move(made));
    EXPECT_TRUE(app) << app.error_text();
    return *app;
  }
  LosingBackend* backend = nullptr;
};

// A thread waiting for the main thread's answer (the gateway thread building the chat window, say) is told at
// once that the loop has ended, before the exit steps: they may wait for that very thread.
TEST_F(DisplayLoss, AThreadWaitingForTheMainThreadIsAnsweredBeforeTheExitSteps) {
  std::thread asker;
  kit::Result<Size> answer = kit::error("not asked");
  std::promise<void> answered;
  Builder builder;
  builder.setup([&](App& app) {
    auto main = app.create_window(opts("main", "index.html"));
    if (!main) return kit::Status(main.error());
    (void)app.dispatch([&, main = *main] {
      int seen = backend->wakes();
      asker = std::thread([&, main] {
        answer = main.inner_size();
        answered.set_value();
      });
      // Its question is in the main thread's queue when the display goes.
      EXPECT_TRUE(backend->wait_for_wake_after(seen));
      backend->lose();
    });
    return kit::Status();
  });
  App app = build_losing(builder);
  std::vector<RunEvent> events;
  std::optional<bool> answered_by_the_exit;
  int code = app.run([&](App&, RunEvent e) {
    events.push_back(e);
    if (e == RunEvent::exit && !answered_by_the_exit)
      answered_by_the_exit = answered.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  asker.join();
  EXPECT_EQ(answered_by_the_exit, true);
  EXPECT_FALSE(answer);
  EXPECT_EQ(answer.error_text(), "the event loop has ended");
  EXPECT_EQ(backend->lost_with, 1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exit_requested, RunEvent::exit}));
}

// The display goes just as the loop has ended, and the break is met while the windows close: the exit event still
// comes before the process would end there, and only once.
TEST_F(DisplayLoss, LostAsTheLoopEndsTheExitEventStillComesOnce) {
  Builder builder;
  builder.setup([](App& app) {
    auto main = app.create_window(opts("main", "index.html"));
    if (!main) return kit::Status(main.error());
    app.exit(0);
    return kit::Status();
  });
  App app = build_losing(builder);
  backend->lose_at_close = true;
  std::vector<RunEvent> events;
  std::optional<std::vector<RunEvent>> events_at_the_loss;
  backend->after_loss = [&] { events_at_the_loss = events; };
  int code = app.run([&](App&, RunEvent e) { events.push_back(e); });
  const std::vector<RunEvent> all{RunEvent::exit_requested, RunEvent::exit};
  EXPECT_EQ(events_at_the_loss, all);
  EXPECT_EQ(backend->lost_with, 0);  // the exit asked for keeps its code
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, all);
}

TEST_F(Fixture, EventsReachEveryWindowFromAnyThread) {
  Builder builder;
  App app = build(builder);
  ASSERT_TRUE(app.create_window(opts("main", "index.html")));
  ASSERT_TRUE(app.create_window(opts("chat", "http://127.0.0.1:9/chat/")));
  ASSERT_TRUE(app.emit("link://state", true));
  std::thread([&] { EXPECT_TRUE(app.emit("link://needs-token", nullptr)); }).join();
  driver->pump();
  for (const char* label : {"main", "chat"}) {
    SCOPED_TRACE(label);
    auto events = driver->events(label);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "link://state");
    EXPECT_EQ(events[0].payload, true);
    EXPECT_EQ(events[1].event, "link://needs-token");
    EXPECT_TRUE(events[1].payload.is_null());
  }
  // Listening is a command of its own, covered by core:default.
  auto listen = driver->invoke(*driver->page("main"), "event.listen", {{"event", "link://state"}});
  EXPECT_TRUE(listen->ok()) << listen->error();
}

TEST_F(Fixture, PageLoadsNewWindowRequestsAndMenusReachTheirHooks) {
  std::vector<std::string> seen;
  Builder builder;
  builder.on_page_load([&](App&, const Window& w, PageLoad kind) {
    seen.push_back(w.label() + (kind == PageLoad::started ? " started" : " finished"));
  });
  builder.on_menu_event([&](App&, const std::string& id) { seen.push_back("menu " + id); });
  App app = build(builder);
  WindowOptions options = opts("main", "index.html");
  options.on_new_window = [&](const std::string& url) { seen.push_back("open " + url); };
  auto w = app.create_window(options);
  ASSERT_TRUE(w);
  driver->fire_page_load("main", PageLoad::started);
  driver->fire_page_load("main", PageLoad::finished);
  driver->request_new_window("main", "https://example.test/");
  Menu menu = {MenuItem::predefined(MenuItem::Kind::copy), MenuItem::predefined(MenuItem::Kind::separator),
               MenuItem::custom("reload", "Reload", true, "CmdOrCtrl+R")};
  ASSERT_TRUE(w->popup_menu(menu));
  EXPECT_EQ(driver->last_menu("main"), menu);
  driver->choose_menu_item("reload");
  EXPECT_EQ(seen, (std::vector<std::string>{"main started", "main finished", "open https://example.test/",
                                            "menu reload"}));
}

TEST_F(Fixture, AnOldDocumentIsRefusedLikeAFrame) {
  App app = build_answering_ok();
  ASSERT_TRUE(app.create_window(opts("main", "index.html")));
  auto before = driver->page("main");
  ASSERT_TRUE(driver->load("main", "index.html?again"));
  auto stale = driver->invoke(*before, "painted");
  EXPECT_FALSE(stale->ok());
  EXPECT_NE(stale->error().find("painted"), std::string::npos);
  EXPECT_TRUE(driver->invoke(*driver->page("main"), "painted")->ok());
}

TEST_F(Fixture, APageLoadedWhileTheRandomnessFailsCanCallNothing) {
  App app = build_answering_ok();
  {
    kit::internal::ScopedRandomSource broken([](void*, std::size_t, unsigned) -> ssize_t {
      errno = ENOSYS;
      return -1;
    });
    ASSERT_TRUE(app.create_window(opts("main", "index.html")));
  }
  auto refused = driver->invoke(*driver->page("main"), "painted");
  EXPECT_FALSE(refused->ok());
  EXPECT_NE(refused->error().find("command painted was refused"), std::string::npos) << refused->error();
  ASSERT_TRUE(driver->load("main", "index.html?again"));
  EXPECT_TRUE(driver->invoke(*driver->page("main"), "painted")->ok());
}

TEST_F(Fixture, TheFolderPickerAnswersOnceEvenWhenTheApplicationGoesAway) {
  auto dialogs = std::make_shared<DialogsPlugin>();
  std::vector<FolderPick> picks;
  {
    Builder builder;
    builder.plugin(dialogs);
    App app = build(builder);
    auto w = app.create_window(opts("main", "index.html"));
    ASSERT_TRUE(w);
    dialogs->pick_folder(*w, "Choose the folder the assistant may work in",
                         [&](FolderPick pick) { picks.push_back(pick); });
    auto requests = driver->picker_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].parent, "main");
    EXPECT_EQ(requests[0].title, "Choose the folder the assistant may work in");
    ASSERT_TRUE(driver->answer_folder_picker(FolderPick{FolderPick::Outcome::picked, "/tmp", {}}));
    dialogs->pick_folder(std::nullopt, "again", [&](FolderPick pick) { picks.push_back(pick); });
    ASSERT_TRUE(driver->answer_folder_picker(FolderPick{FolderPick::Outcome::cancelled, {}, {}}));
    EXPECT_FALSE(driver->answer_folder_picker(FolderPick{})) << "no picker is open";
    dialogs->pick_folder(std::nullopt, "never answered", [&](FolderPick pick) { picks.push_back(pick); });
  }
  ASSERT_EQ(picks.size(), 3u);
  EXPECT_EQ(picks[0].outcome, FolderPick::Outcome::picked);
  EXPECT_EQ(picks[0].folder, "/tmp");
  EXPECT_EQ(picks[1].outcome, FolderPick::Outcome::cancelled);
  EXPECT_EQ(picks[2].outcome, FolderPick::Outcome::interrupted);
}

TEST_F(Fixture, OneFolderPickerIsOpenAtATime) {
  auto dialogs = std::make_shared<DialogsPlugin>();
  Builder builder;
  builder.plugin(dialogs);
  App app = build(builder);
  auto w = app.create_window(opts("main", "index.html"));
  ASSERT_TRUE(w);
  std::vector<FolderPick> picks;
  // The same key pressed three times before the picker comes up.
  for (int i = 0; i < 3; ++i)
    dialogs->pick_folder(*w, "Choose the folder the assistant may work in",
                         [&](FolderPick pick) { picks.push_back(pick); });
  EXPECT_EQ(driver->picker_requests().size(), 1u);
  ASSERT_EQ(picks.size(), 2u);
  for (const FolderPick& pick : picks) EXPECT_EQ(pick.outcome, FolderPick::Outcome::cancelled);
  // Another thread's request while it is open opens none either.
  std::thread([&] { dialogs->pick_folder(std::nullopt, "elsewhere", [&](FolderPick pick) { picks.push_back(pick); }); })
      .join();
  ASSERT_TRUE(driver->wait_until([&] { return picks.size() == 3u; }));
  EXPECT_EQ(picks[2].outcome, FolderPick::Outcome::cancelled);
  EXPECT_EQ(driver->picker_requests().size(), 1u);

  ASSERT_TRUE(driver->answer_folder_picker(FolderPick{FolderPick::Outcome::picked, "/tmp", {}}));
  ASSERT_EQ(picks.size(), 4u);
  EXPECT_EQ(picks[3].outcome, FolderPick::Outcome::picked);
  // Once it has answered, the next request opens a picker again.
  dialogs->pick_folder(*w, "again", [&](FolderPick pick) { picks.push_back(pick); });
  ASSERT_EQ(driver->picker_requests().size(), 1u);
  EXPECT_EQ(driver->picker_requests()[0].title, "again");
  ASSERT_TRUE(driver->answer_folder_picker(FolderPick{FolderPick::Outcome::cancelled, {}, {}}));
  EXPECT_EQ(picks.size(), 5u);
}

TEST_F(Fixture, FoldersComeFromTheEnvironmentAndTheUpdaterFromTheConfiguration) {
  auto updater = std::make_shared<UpdaterPlugin>();
  Builder builder;
  builder.plugin(updater);
  App app = build(builder);
  ::setenv("XDG_CONFIG_HOME", "/tmp/qel-config", 1);
  EXPECT_EQ(*app.app_data_dir(), "/tmp/qel-config/qel-orvane");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/tmp/qel-home", 1);
  EXPECT_EQ(*app.app_data_dir(), "/tmp/qel-home/.config/qel-orvane");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(app.app_data_dir());
  EXPECT_EQ(updater->config()->endpoint, "https://updates.invalid/{{target}}");
  EXPECT_EQ(app.plugin<UpdaterPlugin>(), updater);
}

}  // namespace
