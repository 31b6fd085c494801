// The gateway thread with the stand-in gateway: progress on the waiting window, then the origin, the grant for
// the gateway's pages and the chat window; or the failure text on the waiting window.
#include "shell/gateway_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/timings.h"
#include "shared/screens/screens.h"
#include "shell/gateway/bring_up.h"
#include "shell/gateway/process.h"
#include "shell/gateway/record.h"
#include "shell/testing/fixture.h"
#include "shell/windows.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct GatewayThreadTest : shell::testing::ShellTest {
  void SetUp() override {
    ShellTest::SetUp();
    set_env("APPDATA", temp_.path().string());
    set_env("QEL_STANDIN_FLAGS", "--migrations=2 --migration-ms=5");
  }
  void TearDown() override {
    fs::path data = temp_.path() / "Qel Orvane";
    if (auto r = gateway::read_running(data)) {
      gateway::stop(data, *r, gateway::gateway_program(QEL_RESOURCES));
    }
    ShellTest::TearDown();
  }
  // Runs the thread body off the test thread while the test thread serves the main loop.
  void run_thread(platform::App app, platform::Window main) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      shell::gateway_thread(app, main, QEL_RESOURCES);
      done = true;
    });
    EXPECT_TRUE(driver_->wait_until([&] { return done.load(); }, 20s));
    t.join();
    driver_->pump();
  }
  runtime::ScopedTimings fast_{[](runtime::Timings& t) {
    t.gateway.pass_pause = 20ms;
    t.gateway.stop_wait = 2s;
    t.gateway.stop_check = 20ms;
  }};
};

TEST_F(GatewayThreadTest, ReadyPublishesTheOriginGrantsTheGatewayPagesAndOpensTheChatWindow) {
  platform::Builder builder;
  auto app = build(builder);
  own_state(app);
  auto main = windows::build_window(app, "main", "index.html?appearance=light", std::nullopt);
  ASSERT_TRUE(main);
  run_thread(app, *main);

  auto origin = values_->gateway_origin();
  ASSERT_TRUE(origin);
  EXPECT_TRUE(origin->starts_with("http://127.0.0.1:80")) << *origin;
  auto chat = driver_->state("chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->url, *origin + "/chat/");
  // Progress reached the waiting page, ending at 100, before the chat window opened.
  auto scripts = driver_->scripts("main");
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(), "if (window.__qelProgress) window.__qelProgress(100)");
  // The gateway's pages may now call the page commands; other origins still may not.
  const auto& caps = app.capabilities();
  EXPECT_TRUE(caps.allows("chat", *origin + "/chat/", "link_start"));
  EXPECT_TRUE(caps.allows("main", *origin + "/console/", "remote_status"));
  EXPECT_FALSE(caps.allows("chat", "http://127.0.0.1:9/chat/", "link_start"));
  EXPECT_FALSE(caps.allows("other", *origin + "/chat/", "link_start"));
}

TEST_F(GatewayThreadTest, AFailureIsShownOnTheWaitingPage) {
  set_env("QEL_STANDIN_FLAGS", "--crash");
  runtime::ScopedTimings short_wait([](runtime::Timings& t) { t.gateway.answer_wait = 300ms; });
  platform::Builder builder;
  auto app = build(builder);
  own_state(app);
  auto main = windows::build_window(app, "main", "index.html?appearance=light", std::nullopt);
  ASSERT_TRUE(main);
  run_thread(app, *main);
  EXPECT_FALSE(values_->gateway_origin());
  EXPECT_FALSE(driver_->state("chat"));
  auto scripts = driver_->scripts("main");
  ASSERT_FALSE(scripts.empty());
  EXPECT_NE(scripts.back().find("the gateway did not start. Its log is in the application data folder."),
            std::string::npos);
}

}  // namespace
