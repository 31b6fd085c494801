#include "shared/workspace/dialog.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/backends/headless.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using platform::FolderPick;

class DialogPicker : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-dialog-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "work");
    space_ = std::make_shared<Workspace>(root_ / "state");
  }
  void TearDown() override {
    fs::remove_all(root_);
  }

  platform::App build() {
    platform::Context context;
    context.config = platform::Config{"Qel Orvane", "0.1.0", "qel-orvane", {"https://updates.invalid/", "key"}};
    platform::Builder builder;
    builder.plugin(dialogs_);
    auto app = builder.build(context, platform::headless::make(driver_));
    EXPECT_TRUE(app) << app.error_text();
    return *app;
  }

  // The reply as text: the folder, "null", or "error: ...".
  std::function<void(ChoiceAnswer)> record() {
    return [this](ChoiceAnswer a) { replies_.push_back(!a ? "error: " + a.error_text() : *a ? **a : "null"); };
  }

  fs::path root_;
  std::shared_ptr<Workspace> space_;
  std::shared_ptr<platform::DialogsPlugin> dialogs_ = std::make_shared<platform::DialogsPlugin>();
  std::shared_ptr<platform::headless::Driver> driver_;
  std::vector<std::string> replies_;
};

TEST_F(DialogPicker, ChoosesThroughTheApplicationsPicker) {
  {
    platform::App app = build();
    platform::WindowOptions options;
    options.label = "main";
    options.url = "index.html";
    auto window = app.create_window(options);
    ASSERT_TRUE(window) << window.error_text();

    choose_folder(space_, dialog_picker(dialogs_, *window), record());
    auto requests = driver_->picker_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].parent, "main");
    EXPECT_EQ(requests[0].title, "Choose the folder the assistant may work in");
    ASSERT_TRUE(driver_->answer_folder_picker(FolderPick{FolderPick::Outcome::picked, root_ / "work", ""}));

    choose_folder(space_, dialog_picker(dialogs_, std::nullopt), record());
    ASSERT_TRUE(driver_->answer_folder_picker(FolderPick{FolderPick::Outcome::cancelled, {}, ""}));

    // The rest runs where the hop puts it.
    std::thread::id ran_on;
    auto hop = [&](std::function<void()> work) {
      std::thread([&, work] {
        ran_on = std::this_thread::get_id();
        work();
      }).join();
    };
    choose_folder(space_, dialog_picker(dialogs_, std::nullopt, hop), record());
    ASSERT_TRUE(driver_->answer_folder_picker(FolderPick{FolderPick::Outcome::picked, root_ / "missing", ""}));
    EXPECT_NE(ran_on, std::this_thread::get_id());

    choose_folder(space_, dialog_picker(dialogs_, std::nullopt), record());
    ASSERT_TRUE(driver_->answer_folder_picker(FolderPick{FolderPick::Outcome::failed, {}, "not a local folder"}));

    choose_folder(space_, dialog_picker(dialogs_, std::nullopt), record());  // never answered: the app goes away
  }
  EXPECT_EQ(replies_, (std::vector<std::string>{(root_ / "work").string(), "null",
                                                 "error: " + (root_ / "missing").string() + " is not a folder",
                                                 "error: that folder could not be read: not a local folder",
                                                 "error: the folder dialog was interrupted"}));
  EXPECT_EQ(space_->chosen_folder(), root_ / "work");
}

}  // namespace
}  // namespace workspace
