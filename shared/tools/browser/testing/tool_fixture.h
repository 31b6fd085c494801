// Test support for the browser tool against the real browser: a ::browser::live::Browser on the test binary's headless shell
// (started once per binary) with a fresh data folder and the automation script and recorder on every tab, a
// loopback page server, and calls of the tool's entry with a JSON argument object. Used only by tests.
// Thread safety: one test thread.
//
//   class MyTest : public tools::browser::testing::ToolTest {};
//   TEST_F(MyTest, Navigates) {
//     tools::ToolOutcome out = call({{"action", "navigate"}, {"url", page("/two.html")}});
//   }
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shared/browser/live_browser.h"
#include "shared/browser/testing/real_browser.h"
#include "base/json/json.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "shared/tools/outcome.h"
#include "tests/temp_dir.h"

namespace tools::browser::testing {

class ToolTest : public runtime::testing::RuntimeTest {
 protected:
  // `pages`: more fixture pages by path, served beside the page server's own.
  explicit ToolTest(std::map<std::string, std::string> pages = {}) : pages_(std::move(pages)) {}

  // Skips the test when the browser cannot be started; otherwise builds the attachment.
  void SetUp() override;
  void TearDown() override;

  // The tool's entry with these arguments, run to its end.
  ToolOutcome call(json::Value args);
  // The address of a fixture page ("/two.html").
  std::string page(const std::string& path) const { return pages_.origin() + path; }

  ::browser::live::Browser& browser() { return *browser_; }
  const std::shared_ptr<::browser::live::Browser>& shared_browser() const { return browser_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }

  tests::TempDir data_;
  ::browser::testing::PageServer pages_;
  std::shared_ptr<::browser::live::Browser> browser_;
};

}  // namespace tools::browser::testing
