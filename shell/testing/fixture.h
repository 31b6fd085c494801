// Test support for the shell: an application on the headless backend, temporary data and settings folders with
// the shell's values naming them (fresh for each test), and environment variables put back after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "desktop/context.h"
#include "platform/app.h"
#include "platform/backends/headless.h"
#include "platform/store.h"
#include "shared/screens/screens.h"
#include "base/kit/files.h"
#include "base/kit/result.h"
#include "shell/testing/recording_backend.h"
#include "shell/values.h"
#include "tests/temp_dir.h"

namespace shell::testing {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = temp_.path() / "data";
    settings_dir_ = temp_.path() / "settings";
    values_ = std::make_shared<Values>(data_dir_, settings_dir_);
    // The system look, unless a test says otherwise: a settings file that asks for light.
    set_env("XDG_CONFIG_HOME", (temp_.path() / "config").string());
    set_env("GTK_THEME", std::nullopt);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  void set_env(const std::string& name, std::optional<std::string> value) {
    if (!saved_env_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  void write(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(kit::write_file(file, bytes));
  }
  std::string read(const std::filesystem::path& file) {
    auto text = kit::read_file(file);
    return text ? *text : "<missing>";
  }

  // The application on the headless backend with the program's own context; setup does not run. Adds the store
  // plugin that the context's grants name unless the builder already has the program's plugins.
  platform::App build(platform::Builder& builder, platform::headless::Options options = {}, bool add_store = true) {
    if (add_store) builder.plugin(std::make_shared<platform::StorePlugin>());
    auto context = desktop::generated_context();
    EXPECT_TRUE(context) << context.error_text();
    // The build's update settings name the real update server, which shell tests never ask.
    if (context) context->config.updater = {};
    if (!options.app_data_dir) options.app_data_dir = settings_dir_;
    if (!options.resource_dir) {
      std::filesystem::create_directories(temp_.path() / "resources");
      options.resource_dir = temp_.path() / "resources";
    }
    record_ = std::make_shared<RecordingBackend::Record>();
    auto app = builder.build(std::move(*context), std::make_unique<RecordingBackend>(
                                                      platform::headless::make(driver_, options), record_));
    EXPECT_TRUE(app) << app.error_text();
    return *app;
  }

  // Hands this test's values and screens to an application whose setup does not run (setup builds its own).
  void own_state(platform::App& app) {
    ASSERT_TRUE(app.manage(values_));
    ASSERT_TRUE(app.manage(screens_));
  }

  tests::TempDir temp_;
  std::filesystem::path data_dir_;
  std::filesystem::path settings_dir_;
  std::shared_ptr<Values> values_;
  std::shared_ptr<screens::Screens> screens_ = std::make_shared<screens::Screens>(std::chrono::milliseconds(1500));
  std::shared_ptr<platform::headless::Driver> driver_;
  std::shared_ptr<RecordingBackend::Record> record_;

 private:
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace shell::testing
