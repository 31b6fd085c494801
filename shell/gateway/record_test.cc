#include "shell/gateway/record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/kit/files.h"
#include "tests/temp_dir.h"

namespace {
namespace fs = std::filesystem;

TEST(GatewayRecord, ReadsBothFormsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::optional<gateway::Running> want;
  } cases[] = {
      {R"({"port":8080,"pid":4242})", gateway::Running{8080, 4242}},
      {R"( {"pid":4242,"port":8080,"extra":[1,{"a":null}]} )", gateway::Running{8080, 4242}},
      {R"({"port":8080,"pid":4242,"started":"boot/1234"})", gateway::Running{8080, 4242, "boot/1234"}},
      {R"({"port":8080,"pid":4242,"started":null})", gateway::Running{8080, 4242}},
      {R"({"port":8080,"pid":4242,"started":1234})", std::nullopt},
      {"[8080,4242]", gateway::Running{8080, 4242}},
      {"[8080]", std::nullopt},
      {"[8080,4242,1]", std::nullopt},
      {R"({"port":70000,"pid":1})", std::nullopt},
      {R"({"port":8080,"pid":-1})", std::nullopt},
      {R"({"port":8080,"port":8081,"pid":1})", std::nullopt},
      {R"({"port":8080})", std::nullopt},
      {R"({"port":8080,"pid":1} x)", std::nullopt},
      {R"({"port":8080.0,"pid":1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tests::TempDir dir;
    std::ofstream(dir.path() / "gateway.json", std::ios::binary) << c.text;
    EXPECT_EQ(gateway::read_running(dir.path()), c.want);
  }
  tests::TempDir empty;
  EXPECT_EQ(gateway::read_running(empty.path()), std::nullopt);
}

TEST(GatewayRecord, WritesCompactRecordAndReportsFailure) {
  tests::TempDir dir;
  ASSERT_TRUE(gateway::write_running(dir.path(), {8080, 4242}));
  std::ifstream in(dir.path() / "gateway.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"port":8080,"pid":4242})");
  ASSERT_TRUE(gateway::write_running(dir.path(), {8080, 4242, "boot/1234"}));
  EXPECT_EQ(*kit::read_file(dir.path() / "gateway.json"), R"({"port":8080,"pid":4242,"started":"boot/1234"})");
  std::ofstream(dir.path() / "file") << "x";
  auto failed = gateway::write_running(dir.path() / "file", {1, 1});  // a folder under a file
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error_text().rfind("cannot record the gateway: ", 0), 0u) << failed.error_text();
}

// Runs locate_state_dir with only the given base variables set.
class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"APPDATA", "XDG_DATA_HOME", "HOME"}) {
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : {"APPDATA", "XDG_DATA_HOME", "HOME"}) unsetenv(v);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(StateDir, BaseVariablesInOrderAndOlderFolderMoved) {
  EXPECT_EQ(gateway::locate_state_dir().error_text(), "this system has no application data directory");
  tests::TempDir base;
  setenv("HOME", base.path().c_str(), 1);
  EXPECT_EQ(*gateway::locate_state_dir(), base.path() / ".local/share/Qel Orvane");
  setenv("XDG_DATA_HOME", (base.path() / "xdg").c_str(), 1);
  EXPECT_EQ(*gateway::locate_state_dir(), base.path() / "xdg/Qel Orvane");
  setenv("APPDATA", "", 1);  // empty counts as unset
  EXPECT_EQ(*gateway::locate_state_dir(), base.path() / "xdg/Qel Orvane");
  setenv("APPDATA", base.path().c_str(), 1);
  EXPECT_EQ(*gateway::locate_state_dir(), base.path() / "Qel Orvane");
  EXPECT_FALSE(fs::exists(base.path() / "Qel Orvane"));  // never created

  fs::create_directories(base.path() / "Brannic Qel");
  std::ofstream(base.path() / "Brannic Qel" / "device.json") << "{}";
  EXPECT_EQ(*gateway::locate_state_dir(), base.path() / "Qel Orvane");
  EXPECT_TRUE(fs::exists(base.path() / "Qel Orvane" / "device.json"));
  EXPECT_FALSE(fs::exists(base.path() / "Brannic Qel"));

  fs::create_directories(base.path() / "Brannic Qel");  // both exist: the older one is left alone
  EXPECT_EQ(*gateway::locate_state_dir(), base.path() / "Qel Orvane");
  EXPECT_TRUE(fs::exists(base.path() / "Brannic Qel"));
}

}  // namespace
