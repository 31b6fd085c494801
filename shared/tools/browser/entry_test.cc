#include "shared/tools/browser/entry.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime/testing/runtime_fixture.h"

namespace tools::browser {
namespace {

const std::string kList =
    "navigate, navigate_back, snapshot, click, type, fill_form, press_key, select_option, hover, drag, drop, "
    "file_upload, wait_for, resize, tabs, handle_dialog, console_messages, network_requests, network_request, "
    "exec_js, save_session, forget_session, close";

TEST(EntryTest, ActionList) { EXPECT_EQ(action_list(), kList); }

TEST(EntryTest, ConversationKey) {
  struct Row {
    const char* args;
    std::uint64_t key;
  };
  const Row rows[] = {
      {R"({"action":"snapshot"})", 0},
      {R"({"conversation":7})", 7},
      {R"({"conversation":"7"})", 0},
      {R"({"conversation":-1})", 0},
      {R"({"conversation":2.5})", 0},
      {R"({"conversation":null})", 0},
      {R"({"conversation":18446744073709551615})", 18446744073709551615u},
      {R"(["snapshot"])", 0},
      {R"("text")", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    EXPECT_EQ(read_whose(json::Value::parse(row.args)), row.key);
  }
}

TEST(EntryTest, ActionName) {
  EXPECT_EQ(read_which(json::Value::parse(R"({"action":" snapshot\n"})")), "snapshot");
  EXPECT_EQ(read_which(json::Value::parse(R"(["\u00a0click"])")), "click");
  EXPECT_EQ(read_which(json::Value::parse(R"({"action":5})")), "");
  EXPECT_EQ(read_which(json::Value::parse(R"(["snapshot","x"])")), "");
}

TEST(EntryTest, WaitingDescriptions) {
  ::browser::live::Waiting alert = ::browser::live::Dialog{"alert", "Hello", ""};
  EXPECT_EQ(describe_waiting(alert), "a alert dialog saying \"Hello\"");
  EXPECT_EQ(answering_action(alert), "handle_dialog");
  ::browser::live::Waiting chooser = ::browser::live::FileChooser{4, false};
  EXPECT_EQ(describe_waiting(chooser), "a file chooser");
  EXPECT_EQ(answering_action(chooser), "file_upload");
  EXPECT_TRUE(answers_waiting("file_upload"));
  EXPECT_TRUE(answers_waiting("handle_dialog"));
  EXPECT_FALSE(answers_waiting("click"));
  EXPECT_FALSE(answers_waiting(" handle_dialog"));
}

class EntryCallTest : public runtime::testing::RuntimeTest {
 protected:
  // An attachment whose browser must never be asked for.
  void SetUp() override {
    ::browser::live::BrowserSource source;
    source.executable = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> {
      return std::nullopt;
    };
    source.ensure_running = [this](std::filesystem::path, std::filesystem::path, ::browser::live::StillAnswers)
        -> runtime::Awaitable<kit::Result<std::string>> {
      started_ = true;
      co_return kit::error("not here");
    };
    browser_ = std::make_shared<::browser::live::Browser>(ex(), std::nullopt, std::move(source));
  }
  void TearDown() override { browser_.reset(); }
  ToolOutcome call(const char* text) { return run(tools::browser::run(browser_, Args(json::Value::parse(text)))); }

  std::atomic<bool> started_{false};
  std::shared_ptr<::browser::live::Browser> browser_;
};

TEST_F(EntryCallTest, CallsRefusedBeforeAnyBrowser) {
  const std::string no_action = "no action, so there is nothing to do. The actions are " + kList + ".";
  struct Row {
    const char* args;
    std::string message;
  };
  const Row rows[] = {
      {R"({})", no_action},
      {R"({"action":5})", no_action},
      {R"({"action":"  "})", no_action},
      {R"("snapshot")", no_action},
      {R"(["snapshot","extra"])", no_action},
      {R"({"action":"Snapshot"})", "\"Snapshot\" is not one of this browser's actions. They are " + kList + "."},
      {R"({"action":" fly\t"})", "\"fly\" is not one of this browser's actions. They are " + kList + "."},
      {R"({"action":"a\"b"})", "\"a\"b\" is not one of this browser's actions. They are " + kList + "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    ToolOutcome out = call(row.args);
    EXPECT_EQ(out, ToolOutcome::bad_arguments(row.message));
  }
  EXPECT_FALSE(started_);
}

TEST_F(EntryCallTest, KeyGivenTwiceIsUnreadable) {
  Args args = Args::written(json::Value{{"action", "close"}}, R"({"action":"close","action":"close"})");
  ToolOutcome out = run(tools::browser::run(browser_, std::move(args)));
  EXPECT_EQ(out, ToolOutcome::bad_arguments("the arguments are not the shape this tool takes"));
}

TEST_F(EntryCallTest, CloseWithoutTabsStartsNoBrowser) {
  ToolOutcome out = call(R"({"action":"close","conversation":5})");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.content->dump(), R"({"closed":false})");
  EXPECT_FALSE(started_);
}

TEST_F(EntryCallTest, BrowserThatCannotStartFailsWithItsText) {
  ToolOutcome out = call(R"({"action":"snapshot"})");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.kind, kind_failed);
  // No data folder: the attachment's own text, before the browser is asked for.
  EXPECT_EQ(out.message, "this installation does not know where it keeps its files");
  ::browser::live::Tables t = browser_->snapshot();
  EXPECT_TRUE(t.conversations.empty() && t.opening == 0 && t.closing == 0);
}

TEST(EntryNoBrowserTest, PageActionWithoutAnAttachment) {
  runtime::Runtime runtime(1);
  ToolOutcome out = runtime::block_on(runtime.executor(), run(nullptr, Args(json::Value{{"action", "snapshot"}})));
  EXPECT_EQ(out, ToolOutcome::failed("the browser cannot be used in this run of the program"));
}

}  // namespace
}  // namespace tools::browser
