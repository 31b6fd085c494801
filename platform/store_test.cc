#include "platform/store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class StoreFile : public testing::Test {
 protected:
  void put(const std::string& bytes) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << bytes;
  }
  std::string bytes() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  tests::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path file_ = dir_ / "sub" / "settings.json";
};

TEST_F(StoreFile, ReadsOneObjectOrNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    platform::Json expected;
  } cases[] = {
      {"object", R"( {"a": 1} )", {{"a", 1}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", {{"a", 1}}},
      {"array", "[1]", platform::Json::object()},
      {"trailing text", R"({"a":1}x)", platform::Json::object()},
      {"empty", "", platform::Json::object()},
      {"broken", R"({"a":)", platform::Json::object()},
      {"duplicate key", R"({"a":1,"a":2})", platform::Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.bytes);
    EXPECT_EQ(platform::store::read_object(file_), c.expected);
  }
  fs::remove(file_);
  EXPECT_EQ(platform::store::read_object(file_), platform::Json::object());
}

TEST_F(StoreFile, ModifyKeepsOtherKeysInByteOrderCompactAndAtomic) {
  put(R"({"zeta": [1, 2], "Alpha": "x"})");
  auto s = platform::store::modify(file_, [](platform::Json& o) { o["fx_theme"] = "light"; });
  ASSERT_TRUE(s) << s.error_text();
  EXPECT_EQ(bytes(), R"({"Alpha":"x","fx_theme":"light","zeta":[1,2]})");
  EXPECT_FALSE(fs::exists(file_.parent_path() / "settings.partial"));
}

TEST_F(StoreFile, ModifyCreatesTheFolderAndReportsAFailedWrite) {
  ASSERT_TRUE(platform::store::modify(file_, [](platform::Json& o) { o["k"] = 1; }));
  EXPECT_EQ(bytes(), R"({"k":1})");
  // A folder in the file's place cannot be replaced by a rename.
  fs::path blocked = dir_ / "blocked.json";
  fs::create_directories(blocked / "inside");
  auto s = platform::store::modify(blocked, [](platform::Json& o) { o["k"] = 1; });
  EXPECT_FALSE(s);
}

TEST_F(StoreFile, ConcurrentWritersLoseNoKeys) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(platform::store::modify(file_, [&](platform::Json& o) {
          o["w" + std::to_string(t) + "-" + std::to_string(i)] = i;
        }));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(platform::store::read_object(file_).size(), 100u);
}

}  // namespace
