// The permission table, run on each backend: which window and page may call what, and one answer per call.
#include "platform/testing/page_driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/context.h"
#include "platform/store.h"
#include "platform/testing/loopback_server.h"
#include "tests/temp_dir.h"

namespace {

using platform::Capability;
using platform::Invoke;
using platform::Json;
using platform::testing::Answer;

const char* kPage = "<!doctype html><html><body style='background:#123456'>a served page</body></html>";

// Stub bodies: enough to see that a call reached the handler and how it was answered.
bool stub_commands(Invoke& call) {
  const std::string& c = call.command();
  if (c == "painted") {
    call.resolve(nullptr);
  } else if (c == "link_start") {
    auto token = call.text_arg("token");
    if (!token) call.reject(token.error_text());
    else call.resolve("linked with " + *token);
  } else if (c == "link_stop") {
    // Taken and dropped without an answer.
  } else if (c == "link_up") {
    call.resolve(true);
    call.resolve(false);
  } else if (c == "waiting_finished") {
    std::thread([reply = call.take_reply()]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      reply.resolve("answered later");
    }).detach();
  } else {
    return false;
  }
  return true;
}

Capability gateway_grant(const std::string& origin) {
  return Capability{"the-gateway-page",
                    "The chat and console, served by this installation's own gateway.",
                    {"main", "chat"},
                    {origin + "/*"},
                    {"core:default", "core:event:default", "allow-machine", "allow-remote", "allow-screens",
                     "store:default"}};
}

struct Case {
  const char* label;
  const char* command;
  Json args;
  bool ok;
  Json value;          // when ok
  const char* error;   // a part of the error text when not ok
};

void check(platform::testing::PageDriver& driver, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " calls '" + c.command + "'");
    Answer answer = driver.invoke(c.label, c.command, c.args);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(answer.ok, c.ok) << answer.value.dump();
    if (c.ok) {
      EXPECT_EQ(answer.value, c.value);
    } else {
      EXPECT_NE(answer.error.find(c.error), std::string::npos) << answer.error;
      EXPECT_NE(answer.error.find(c.command), std::string::npos) << "the error names the command: " << answer.error;
    }
  }
}

TEST(Permissions, WindowsAndPagesCallOnlyWhatTheirGrantsCover) {
  platform::testing::LoopbackServer gateway(kPage), stranger(kPage);
  auto driver = platform::testing::make_page_driver();
  auto context = desktop::generated_context();
  ASSERT_TRUE(context) << context.error_text();
  tests::TempDir settings_home;
  const auto& settings = settings_home.path();
  platform::Builder builder;
  builder.invoke_handler(stub_commands).plugin(std::make_shared<platform::StorePlugin>());
  ::setenv("XDG_CONFIG_HOME", settings.c_str(), 1);
  auto app = driver->build(builder, std::move(*context));
  ASSERT_TRUE(app) << app.error_text();

  const Json none = Json::object();
  ASSERT_TRUE(driver->load("main", "index.html?appearance=dark"));
  check(*driver, {
      {"main", "painted", none, true, nullptr, ""},
      {"main", "link_start", {{"token", "t"}}, false, nullptr, "not allowed"},
      {"main", "remote_status", none, false, nullptr, "not allowed"},
      {"main", "store.set", {{"key", "k"}, {"value", 7}}, true, nullptr, ""},
      {"main", "store.get", {{"key", "k"}}, true, 7, ""},
      {"main", "no_such_command", none, false, nullptr, "not found"},
      {"main", "Painted", none, false, nullptr, "not found"},
      {"main", "painted ", none, false, nullptr, "not found"},
  });

  const std::string chat_url = gateway.origin() + "/chat/";
  ASSERT_TRUE(driver->load("chat", chat_url));
  check(*driver, {{"chat", "link_start", {{"token", "t"}}, false, nullptr, "not allowed"}});

  ASSERT_TRUE(app->grant(gateway_grant(gateway.origin())));
  check(*driver, {
      {"chat", "link_start", {{"token", "t"}}, true, "linked with t", ""},
      {"chat", "link_start", {{"token", 5}}, false, nullptr, "token"},
      {"chat", "link_start", none, false, nullptr, "token"},
      {"chat", "painted", none, true, nullptr, ""},
      {"chat", "link_stop", none, false, nullptr, "ended without an answer"},
      {"chat", "link_up", none, true, true, ""},
      {"chat", "waiting_finished", none, true, "answered later", ""},
      {"chat", "link_device", none, false, nullptr, "not found"},
      {"chat", "Link_start", {{"token", "t"}}, false, nullptr, "not found"},
      {"chat", "painted ", none, false, nullptr, "not found"},
  });
  Answer framed = driver->invoke_from_frame("chat", "link_start", {{"token", "t"}});
  EXPECT_EQ(framed.answers, 1);
  EXPECT_FALSE(framed.ok);
  EXPECT_NE(framed.error.find("command link_start was refused"), std::string::npos) << framed.error;

  // The embedded page in `main` is still held to its own grant.
  check(*driver, {{"main", "link_start", {{"token", "t"}}, false, nullptr, "not allowed"}});

  // Another origin in the same window.
  ASSERT_TRUE(driver->load("chat", stranger.origin() + "/chat/"));
  check(*driver, {
      {"chat", "link_start", {{"token", "t"}}, false, nullptr, "not allowed"},
      {"chat", "painted", none, false, nullptr, "not allowed"},
  });
  ASSERT_TRUE(driver->load("chat", chat_url));
  check(*driver, {{"chat", "link_start", {{"token", "u"}}, true, "linked with u", ""}});
}

}  // namespace
