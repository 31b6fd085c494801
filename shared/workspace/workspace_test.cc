#include "shared/workspace/workspace.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/stderr_tap.h"


namespace workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceRecord : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-workspace-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    state_ = root_ / "state";
    fs::create_directories(state_);
    fs::create_directories(root_ / "work");
    space_ = std::make_shared<Workspace>(state_);
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  void write_record(const std::string& bytes) {
    std::ofstream(state_ / "workspace.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read_record() {
    std::ifstream in(state_ / "workspace.json", std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path root_, state_;
  std::shared_ptr<Workspace> space_;  // renewed where a test needs a cache not yet loaded
};

TEST_F(WorkspaceRecord, LoadsTheRecordOnce) {
  const std::string work = (root_ / "work").string();
  const std::string file = (root_ / "file.txt").string();
  std::ofstream(file) << "x";
  const std::string not_used = (state_ / "workspace.json").string() + " was not used, so no folder is chosen: ";
  struct Case {
    std::string name;
    std::string record;  // empty: no file
    std::optional<std::string> folder;
    std::string logged;  // the reason the log gives once; empty: no line
  } cases[] = {
      {"no record", "", std::nullopt, ""},
      {"plain", R"({"folder":")" + work + R"("})", work, ""},
      {"blanks and a line break around it", R"({"folder":"  )" + work + R"(\n\u00a0"})", work, ""},
      {"further keys", R"({"other":1,"folder":")" + work + R"(","z":[]})", work, ""},
      {"a file", R"({"folder":")" + file + R"("})", std::nullopt, file + " is not a folder"},
      {"missing folder", R"({"folder":")" + work + R"(/nope"})", std::nullopt,
       work + "/nope cannot be used: No such file or directory (os error 2)"},
      {"blanks only", R"({"folder":"  \t "})", std::nullopt, "its \"folder\" is blank"},
      {"no folder key", R"({"path":")" + work + R"("})", std::nullopt, "it has no \"folder\""},
      {"a number", R"({"folder":5})", std::nullopt, "its \"folder\" is not a text"},
      {"an array", R"({"folder":[")" + work + R"("]})", std::nullopt, "its \"folder\" is not a text"},
      {"not an object", R"([")" + work + R"("])", std::nullopt, "it is not a JSON object"},
      {"not JSON", "folder=" + work, std::nullopt, "it is not JSON: "},
      {"a quote left unescaped", R"({"folder":")" + work + R"("x"})", std::nullopt, "it is not JSON: "},
      {"not UTF-8", "{\"folder\":\"" + work + "\xFF\"}", std::nullopt, "it is not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    space_ = std::make_shared<Workspace>(state_);
    fs::remove(state_ / "workspace.json");
    if (!c.record.empty()) write_record(c.record);
    tests::StderrTap tap;
    auto got = space_->chosen_folder();
    if (c.folder) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), *c.folder);
    } else {
      EXPECT_FALSE(got);
    }
    EXPECT_EQ(space_->chosen_folder(), got);  // answered from the cache, and not logged again
    const std::string log = tap.text();
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(log.rfind("workspace: " + not_used + c.logged, 0), 0u) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

TEST_F(WorkspaceRecord, ARecordThatCannotBeReadIsLogged) {
  fs::create_directory(state_ / "workspace.json");  // there, but not a file
  tests::StderrTap tap;
  EXPECT_FALSE(space_->chosen_folder());
  EXPECT_EQ(tap.text(), "workspace: " + (state_ / "workspace.json").string() +
                            " was not used, so no folder is chosen: it could not be read: Is a directory (os error "
                            "21)\n");
}

TEST_F(WorkspaceRecord, AMissingRecordIsNotLookedForAgain) {
  EXPECT_FALSE(space_->chosen_folder());
  write_record(R"({"folder":")" + (root_ / "work").string() + R"("})");
  EXPECT_FALSE(space_->chosen_folder());
  EXPECT_FALSE(space_->chosen_folder_text());
}

TEST_F(WorkspaceRecord, ChoosingWritesTheCompactRecordAndSetsTheCache) {
  const fs::path work = root_ / "work";
  fs::remove_all(state_);  // made again when missing
  auto answer = space_->accept_choice({Picked::Kind::folder, work, ""});
  ASSERT_TRUE(answer) << answer.error_text();
  EXPECT_EQ(**answer, work.string());
  EXPECT_EQ(read_record(), R"({"folder":")" + work.string() + R"("})");
  fs::remove(state_ / "workspace.json");  // the cache answers without the file
  EXPECT_EQ(space_->chosen_folder(), work);
  EXPECT_EQ(space_->chosen_folder_text(), work.string());
}

TEST_F(WorkspaceRecord, ChoiceRefusalsLeaveCacheAndRecordAlone) {
  const std::string before = R"({"folder":")" + (root_ / "work").string() + R"("})";
  write_record(before);
  std::ofstream(root_ / "file.txt") << "x";
  struct Case {
    std::string name;
    Picked picked;
    std::optional<std::string> error;  // none: answers null
  } cases[] = {
      {"cancelled", {Picked::Kind::cancelled, {}, ""}, std::nullopt},
      {"not local", {Picked::Kind::not_local, {}, "not a file address"},
       "that folder could not be read: not a file address"},
      {"a file", {Picked::Kind::folder, root_ / "file.txt", ""}, (root_ / "file.txt").string() + " is not a folder"},
      {"missing", {Picked::Kind::folder, root_ / "gone", ""}, (root_ / "gone").string() + " is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = space_->accept_choice(c.picked);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error_text(), *c.error);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_FALSE(*answer);
    }
    EXPECT_EQ(read_record(), before);
  }
  EXPECT_EQ(space_->chosen_folder(), root_ / "work");
}

TEST_F(WorkspaceRecord, WritingTheRecordCanFail) {
  fs::create_directory(state_ / "workspace.json");  // a folder where the record goes
  auto answer = space_->accept_choice({Picked::Kind::folder, root_ / "work", ""});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error_text(), "Is a directory (os error 21)");
  EXPECT_FALSE(space_->chosen_folder());
}

TEST_F(WorkspaceRecord, ChooseFolderRepliesOnceWhateverThePickerDoes) {
  std::vector<std::string> replies;
  auto record = [&](ChoiceAnswer a) {
    replies.push_back(!a ? "error: " + a.error_text() : *a ? **a : "null");
  };
  std::string title;
  choose_folder(
      space_, [&](std::string_view t, std::function<void(Picked)> done) {
        title = t;
        done({Picked::Kind::folder, root_ / "work", ""});
        done({Picked::Kind::cancelled, {}, ""});  // a second answer is not passed on
      },
      record);
  choose_folder(space_, [](std::string_view, std::function<void(Picked)>) {}, record);
  choose_folder(space_, [](std::string_view, std::function<void(Picked)> done) { done({}); }, record);
  choose_folder(
      space_, [](std::string_view, std::function<void(Picked)> done) { done({Picked::Kind::interrupted, {}, ""}); },
      record);
  EXPECT_EQ(title, "Choose the folder the assistant may work in");
  EXPECT_EQ(replies, (std::vector<std::string>{(root_ / "work").string(),
                                                "error: the folder dialog was interrupted", "null",
                                                "error: the folder dialog was interrupted"}));
}

TEST_F(WorkspaceRecord, ForgetRemovesTheRecordAndEmptiesTheCache) {
  write_record(R"({"folder":")" + (root_ / "work").string() + R"("})");
  EXPECT_TRUE(space_->chosen_folder());
  ASSERT_TRUE(space_->forget_folder());
  EXPECT_FALSE(fs::exists(state_ / "workspace.json"));
  EXPECT_FALSE(space_->chosen_folder());

  // Without a record, before anything was loaded.
  space_ = std::make_shared<Workspace>(state_);
  ASSERT_TRUE(space_->forget_folder());
  write_record(R"({"folder":")" + (root_ / "work").string() + R"("})");
  EXPECT_FALSE(space_->chosen_folder());
}

TEST_F(WorkspaceRecord, AFailedForgetKeepsTheFolder) {
  space_->set_chosen_folder(root_ / "work");
  fs::create_directories(state_ / "workspace.json" / "inside");  // cannot be removed as a file
  auto forgot = space_->forget_folder();
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error_text(), "Directory not empty (os error 39)");
  EXPECT_EQ(space_->chosen_folder(), root_ / "work");
}

TEST_F(WorkspaceRecord, WithoutAStateDirectory) {
  space_ = std::make_shared<Workspace>(std::nullopt);
  EXPECT_FALSE(space_->chosen_folder());
  auto answer = space_->accept_choice({Picked::Kind::folder, root_ / "work", ""});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error_text(), "this installation has no state directory");
  EXPECT_FALSE(space_->chosen_folder());

  space_->set_chosen_folder(root_ / "work");
  EXPECT_TRUE(space_->forget_folder());  // does nothing at all
  EXPECT_EQ(space_->chosen_folder(), root_ / "work");
}

TEST_F(WorkspaceRecord, ANewerChoiceWinsOverTheRecord) {
  write_record(R"({"folder":")" + (root_ / "work").string() + R"("})");
  fs::create_directories(root_ / "other");
  space_->set_chosen_folder(root_ / "other");
  EXPECT_EQ(space_->chosen_folder(), root_ / "other");
}

}  // namespace
}  // namespace workspace
