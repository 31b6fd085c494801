#include "shared/tools/browser/testing/tool_fixture.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "shared/browser/inject.h"
#include "shared/browser/record.h"
#include "shared/tools/args.h"
#include "shared/tools/browser/entry.h"

namespace tools::browser::testing {

using ::browser::testing::RealBrowser;

void ToolTest::SetUp() {
  if (!RealBrowser::instance().running()) GTEST_SKIP() << RealBrowser::instance().why();
  ::browser::live::BrowserSource source;
  source.executable = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> {
    return std::filesystem::path(::browser::testing::kHeadlessShell);
  };
  // The address is read at each start, so a test may restart the browser under the tool.
  source.ensure_running = [](std::filesystem::path, std::filesystem::path, ::browser::live::StillAnswers) -> runtime::Awaitable<kit::Result<std::string>> {
    co_return RealBrowser::instance().url();
  };
  ::browser::live::PageSetup setup{::browser::inject::install_script(), ::browser::record::recorder};
  browser_ = std::make_shared<::browser::live::Browser>(ex(), data_.path(), std::move(source), std::move(setup));
}

void ToolTest::TearDown() {
  if (!browser_) return;
  // Closes what the test left open, so the next test starts within the budget of the one browser.
  for (const auto& [conversation, entry] : browser_->snapshot().conversations)
    (void)run(browser_->close_conversation(conversation));
  // The attachment's tasks and its DevTools connection's socket task end before the test's runtime stops: a task
  // still parked there would be abandoned with the runtime.
  EXPECT_TRUE(browser_->stop(std::chrono::seconds(30))) << "a task of the browser attachment did not end";
  browser_.reset();
}

ToolOutcome ToolTest::call(json::Value args) { return run(tools::browser::run(browser_, Args(std::move(args)))); }

}  // namespace tools::browser::testing
