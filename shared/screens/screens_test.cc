#include "shared/screens/screens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/backends/headless.h"
#include "base/runtime/timings.h"

namespace {
using namespace std::chrono_literals;
using platform::headless::Driver;
using Clock = std::chrono::steady_clock;

platform::Context context() {
  platform::Context c;
  c.config = platform::Config{"Qel Orvane", "0.1.0", "qel-orvane", {}};
  c.permission_sets = {platform::PermissionSet{"allow-screens", {"painted", "waiting_finished"}, {}}};
  c.capabilities = {platform::Capability{"embedded", "", {"main", "chat"}, {}, {"allow-screens"}}};
  return c;
}

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    timings_.emplace([](runtime::Timings& t) {
      t.shell.frame_watchdog = 100ms;
      t.shell.finish_wait = 60ms;
      t.shell.finish_check = 2ms;
    });
    platform::Builder builder;
    auto app = builder.build(context(), platform::headless::make(driver_));
    ASSERT_TRUE(app) << app.error_text();
    app_ = *app;
  }
  platform::Window open(const std::string& label) {
    platform::WindowOptions o;
    o.label = label;
    o.url = label == "main" ? "index.html" : "http://127.0.0.1:8080/chat/";
    o.visible = false;
    return *app_->create_window(o);
  }
  bool visible(const std::string& label) {
    auto s = driver_->state(label);
    return s && s->visible;
  }
  bool shown_and_focused(const std::string& label) {
    auto s = driver_->state(label);
    return s && s->visible && s->focused;
  }
  // Waits until every hand-over and watchdog task has ended (each holds the Screens until it ends), then runs
  // what they posted to the main thread. False when one is still running after the wait's limit.
  bool tasks_ended() {
    bool ended = driver_->wait_until([&] { return screens_.use_count() == 1; });
    driver_->pump();
    return ended;
  }
  std::optional<runtime::ScopedTimings> timings_;
  std::shared_ptr<screens::Screens> screens_ = std::make_shared<screens::Screens>(300ms);
  std::shared_ptr<Driver> driver_;
  std::optional<platform::App> app_;
};

TEST(EscapeTemplate, KeepsTheTextLiteral) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a`b", "a\\`b"},
      {"c:\\dir", "c:\\\\dir"},
      {"${x} and $y and {z}", "\\${x} and $y and {z}"},
      {"\\${", "\\\\\\${"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(screens::escape_template(c.in), c.out);
  }
}

TEST_F(Screens, ProgressLogsOncePerTextAndHandsEveryPercentToThePage) {
  auto main = open("main");
  testing::internal::CaptureStderr();
  for (int p = 10; p < 20; ++p) screens_->show_progress(main, static_cast<std::uint8_t>(p), "Preparing the database");
  screens_->show_progress(main, 100, "Ready");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gateway: 10% Preparing the database\ngateway: 100% Ready\n");
  auto scripts = driver_->scripts("main");
  ASSERT_EQ(scripts.size(), 11u);
  EXPECT_EQ(scripts[0], "if (window.__qelProgress) window.__qelProgress(10)");
  EXPECT_EQ(scripts[10], "if (window.__qelProgress) window.__qelProgress(100)");

  screens_->show_failure(main, "no `way` ${out}");
  scripts = driver_->scripts("main");
  EXPECT_NE(scripts.back().find("s.textContent = `no \\`way\\` \\${out}`; s.className = 'failed';"),
            std::string::npos)
      << scripts.back();
}

TEST_F(Screens, ChatTakesOverAfterTheMinimumTimeAndClosesTheWaitingWindow) {
  auto main = open("main");
  auto chat = open("chat");
  // Before the report: the minimum time counts from when the hand-over shows the waiting window, which is later
  // than this however long this thread is held up.
  auto reported = Clock::now();
  screens_->painted(*app_, main);
  // Showing and focusing are posted to the main thread one after the other: wait for both.
  ASSERT_TRUE(driver_->wait_until([&] { return shown_and_focused("main"); }));

  std::this_thread::sleep_for(50ms);  // the chat page reports a little later: the hand-over waits out the rest
  screens_->painted(*app_, chat);
  ASSERT_TRUE(driver_->wait_until([&] { return visible("chat"); }));
  EXPECT_GE(Clock::now() - reported, 300ms);
  // Closing the waiting window is the hand-over's last step.
  ASSERT_TRUE(driver_->wait_until([&] { return !driver_->state("main"); }));
  EXPECT_TRUE(shown_and_focused("chat"));

  // A late or repeated report changes nothing.
  screens_->painted(*app_, chat);
  screens_->painted(*app_, main);
  driver_->pump();
  EXPECT_TRUE(screens_->claim("chat"));  // still claimed: a label is handed over once
}

// The finishing wait outlasts any test: the chat window can only come in because the answer ended it.
TEST_F(Screens, FinishingScriptAndTheWaitingFinishedAnswerEndTheWaitEarly) {
  runtime::ScopedTimings endless_finish([](runtime::Timings& t) { t.shell.finish_wait = std::chrono::hours(1); });
  auto main = open("main");
  auto chat = open("chat");
  screens_->painted(*app_, chat);  // the waiting window was never shown: no minimum wait
  // The page answers waiting_finished once it sees the finishing script.
  ASSERT_TRUE(driver_->wait_until([&] {
    auto s = driver_->scripts("main");
    return std::any_of(s.begin(), s.end(), [](auto& x) { return x.find("__qelDone()") != std::string::npos; });
  }));
  EXPECT_FALSE(visible("chat"));  // still finishing the bar
  screens_->set_waiting_finished();
  // Closing the waiting window is the hand-over's last step.
  ASSERT_TRUE(driver_->wait_until([&] { return !driver_->state("main"); }));
  EXPECT_TRUE(shown_and_focused("chat"));
}

TEST_F(Screens, WatchdogMovesInAPageThatNeverReports) {
  auto main = open("main");
  auto chat = open("chat");
  testing::internal::CaptureStderr();
  screens_->watch_first_frame(*app_, chat);
  ASSERT_TRUE(driver_->wait_until([&] { return visible("chat"); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "screens: chat never reported a frame; moving it in anyway\n");
  EXPECT_TRUE(driver_->wait_until([&] { return !driver_->state("main"); }));

  // The waiting page's watchdog after the chat window moved in shows nothing.
  auto again = open("main");
  screens_->watch_first_frame(*app_, again);
  ASSERT_TRUE(tasks_ended());
  EXPECT_FALSE(visible("main"));
}

// A watchdog still asleep does not keep the application: its last handle goes where the test lets it go (for a
// real window toolkit, the main thread).
TEST_F(Screens, ASleepingWatchdogDoesNotKeepTheApplication) {
  runtime::ScopedTimings asleep([](runtime::Timings& t) { t.shell.frame_watchdog = std::chrono::hours(1); });
  auto main = open("main");
  auto chat = open("chat");
  screens_->watch_first_frame(*app_, chat);
  screens_->watch_first_frame(*app_, main);
  EXPECT_TRUE(main.show());
  app_.reset();
  EXPECT_FALSE(main.show());  // the application is gone: its windows' handles answer that they are closed
}

// The report comes first, so that it is certainly there when the watchdog wakes (with the watchdog started first,
// a test thread held up for longer than its delay would report too late).
TEST_F(Screens, AReportBeforeTheWatchdogKeepsItQuiet) {
  auto main = open("main");
  testing::internal::CaptureStderr();
  screens_->painted(*app_, main);
  screens_->watch_first_frame(*app_, main);
  ASSERT_TRUE(driver_->wait_until([&] { return visible("main"); }));
  ASSERT_TRUE(tasks_ended());  // the watchdog woke, and found the report
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What reached the waiting page before its document loaded, or before a reload, is handed to it again.
TEST_F(Screens, TheWaitingPageGetsTheLastProgressAndFailureAgain) {
  const std::string failure = "(function () { var s = document.getElementById('status'); if (s) { s.textContent = "
                              "`cannot create /x: Not a directory`; s.className = 'failed'; } })();";
  struct Case {
    const char* name;
    std::vector<int> percents;
    bool failed;
    std::vector<std::string> again;
  } cases[] = {
      {"nothing was sent", {}, false, {}},
      {"progress", {8, 12, 36}, false, {"if (window.__qelProgress) window.__qelProgress(36)"}},
      {"the 100 of a joined gateway", {100}, false, {"if (window.__qelProgress) window.__qelProgress(100)"}},
      {"a failure at start", {}, true, {failure}},
      {"progress, then a failure", {8, 12}, true, {"if (window.__qelProgress) window.__qelProgress(12)", failure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens_ = std::make_shared<screens::Screens>(300ms);
    auto main = open("main");
    testing::internal::CaptureStderr();
    for (int p : c.percents) screens_->show_progress(main, static_cast<std::uint8_t>(p), "Starting the database");
    if (c.failed) screens_->show_failure(main, "cannot create /x: Not a directory");
    testing::internal::GetCapturedStderr();
    auto sent = driver_->scripts("main").size();
    for (int load = 0; load < 2; ++load) {  // the first load, then a reload
      screens_->show_again(main);
      auto scripts = driver_->scripts("main");
      EXPECT_EQ(std::vector<std::string>(scripts.begin() + static_cast<std::ptrdiff_t>(sent), scripts.end()),
                c.again);
      sent = scripts.size();
    }
    ASSERT_TRUE(main.close());
    driver_->pump();
  }
}

TEST_F(Screens, AFailureIsLoggedOnce) {
  auto main = open("main");
  testing::internal::CaptureStderr();
  screens_->show_failure(main, "another window is still starting the gateway");
  screens_->show_again(main);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gateway: another window is still starting the gateway\n");
}

// A chat page that did not load is never handed over: its failure is the waiting page's, and the chat window
// goes. Once the chat window has been handed over, a failed load is the page's own affair.
TEST_F(Screens, AChatPageThatFailsToLoadEndsTheStartOnTheWaitingPage) {
  const std::string text = "This window could not be opened: http://127.0.0.1:8080/chat/ did not load";
  struct Case {
    const char* name;
    const char* label;
    bool handed_over;
    bool shown;
  } cases[] = {
      {"the chat page, before the hand-over", "chat", false, true},
      {"the chat page, after the hand-over", "chat", true, false},
      {"the waiting page", "main", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens_ = std::make_shared<screens::Screens>(300ms);
    auto main = open("main");
    auto chat = open("chat");
    if (c.handed_over) {
      ASSERT_FALSE(screens_->claim("chat"));
    }
    auto failing = std::string(c.label) == "chat" ? chat : main;
    testing::internal::CaptureStderr();
    screens_->load_failed(*app_, failing, text);
    driver_->pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown ? "gateway: " + text + "\n" : "");
    auto scripts = driver_->scripts("main");
    bool failure_shown = std::any_of(scripts.begin(), scripts.end(),
                                     [&](auto& s) { return s.find("`" + text + "`") != std::string::npos; });
    EXPECT_EQ(failure_shown, c.shown);
    EXPECT_EQ(driver_->state("chat").has_value(), !c.shown);
    if (c.shown) {
      EXPECT_TRUE(visible("main"));
      EXPECT_TRUE(driver_->state("main")->focused);
      EXPECT_TRUE(screens_->claim("chat"));  // no report of the error page starts a hand-over
    }
    for (const char* label : {"main", "chat"}) {
      if (auto w = app_->window(label)) {
        ASSERT_TRUE(w->close());
      }
    }
    driver_->pump();
  }
}

}  // namespace
