#include "shared/remote/phones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/kit/files.h"
#include "base/kit/text.h"
#include "tests/temp_dir.h"

namespace remote {
namespace {
namespace fs = std::filesystem;

std::string key_of(char c) { return std::string(32, c); }
std::string id_of(char c) { return kit::base64url_encode(key_of(c)); }

class PhoneStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return folder_.path() / "remote-phones.json"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string read(const fs::path& path) const {
    auto text = kit::read_file(path);
    return text ? *text : "<missing>";
  }

  tests::TempDir folder_;
  PhoneStore store_{folder_.path()};
};

TEST_F(PhoneStoreTest, TheFileIsPrettyPrintedInMemberOrderAndAnEmptyListIsBrackets) {
  ASSERT_TRUE(save_phones(folder_.path(), {}));
  EXPECT_EQ(read(file()), "[]");
  ASSERT_TRUE(save_phones(folder_.path(), {PhoneRecord{"AAA", "Pixel \"7\"", "android", 5, std::nullopt, true},
                                           PhoneRecord{"BBB", "Ün", "ios", 6, 9, false}}));
  EXPECT_EQ(read(file()),
            "[\n"
            "  {\n"
            "    \"identity\": \"AAA\",\n"
            "    \"name\": \"Pixel \\\"7\\\"\",\n"
            "    \"platform\": \"android\",\n"
            "    \"paired_at\": 5,\n"
            "    \"last_seen\": null\n"
            "  },\n"
            "  {\n"
            "    \"identity\": \"BBB\",\n"
            "    \"name\": \"Ün\",\n"
            "    \"platform\": \"ios\",\n"
            "    \"paired_at\": 6,\n"
            "    \"last_seen\": 9\n"
            "  }\n"
            "]");
}

TEST_F(PhoneStoreTest, ReadingTakesObjectsAndArraysAndDropsUnknownMembers) {
  write(R"([{"name":"a","identity":"AAA","platform":"p","paired_at":1,"connected":true},
            ["BBB","b","q",2,3], ["CCC","c","r",4,null]])");
  auto phones = store_.load();
  ASSERT_EQ(phones.size(), 3u);
  EXPECT_EQ(phones[0].identity, "AAA");
  EXPECT_FALSE(phones[0].connected);
  EXPECT_FALSE(phones[0].last_seen);
  EXPECT_EQ(phones[1].last_seen, 3u);
  EXPECT_FALSE(phones[2].last_seen);
}

TEST_F(PhoneStoreTest, LookupsReadADamagedFileAsEmpty) {
  for (const char* text : {"[", R"([{"identity":"AAA"}])", R"([{"identity":"AAA","identity":"B","name":"a",
           "platform":"p","paired_at":1}])", R"([["AAA","a","p",-1]])", "[] x", "{}"}) {
    write(text);
    EXPECT_TRUE(store_.load().empty()) << text;
    EXPECT_FALSE(store_.is_paired(key_of('a'))) << text;
  }
}

TEST_F(PhoneStoreTest, RememberingAppendsAndReplacesThePhonesEarlierRecords) {
  ASSERT_TRUE(save_phones(folder_.path(), {PhoneRecord{id_of('a'), "old", "p", 1, std::nullopt, false},
                                           PhoneRecord{id_of('b'), "B", "p", 1, std::nullopt, false},
                                           PhoneRecord{id_of('a'), "older", "p", 1, std::nullopt, false}}));
  std::uint64_t before = unix_now();
  auto record = store_.remember(key_of('a'), "new", "android");
  ASSERT_TRUE(record) << record.error_text();
  auto phones = store_.load();
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].identity, id_of('b'));
  EXPECT_EQ(phones[1].name, "new");
  EXPECT_GE(phones[1].paired_at, before);
  EXPECT_EQ(phones[1].last_seen, phones[1].paired_at);
  EXPECT_TRUE(store_.is_paired(key_of('a')));
}

TEST_F(PhoneStoreTest, TouchingRenamesUnlessTheNameIsBlankAndAlwaysUpdatesLastSeen) {
  ASSERT_TRUE(save_phones(folder_.path(), {PhoneRecord{id_of('a'), "Pixel", "p", 1, std::nullopt, false}}));
  store_.touch_last_seen(key_of('a'), " \t ");
  auto phones = store_.load();
  EXPECT_EQ(phones.at(0).name, "Pixel");
  EXPECT_TRUE(phones.at(0).last_seen);
  store_.touch_last_seen(key_of('a'), " Work phone ");
  EXPECT_EQ(store_.load().at(0).name, " Work phone ");
  store_.touch_last_seen(key_of('z'), "nobody");  // unknown: nothing written
  EXPECT_EQ(store_.load().size(), 1u);
}

TEST_F(PhoneStoreTest, RemovingNeedsTheExactIdentityText) {
  ASSERT_TRUE(save_phones(folder_.path(), {PhoneRecord{id_of('a'), "A", "p", 1, std::nullopt, false},
                                           PhoneRecord{id_of('b'), "B", "p", 1, std::nullopt, false}}));
  auto padded = store_.remove(id_of('a') + "=");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error_text(), kNotPaired);
  ASSERT_TRUE(store_.remove(id_of('a')));
  EXPECT_EQ(store_.load().size(), 1u);
  auto again = store_.remove(id_of('a'));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text(), kNotPaired);
}

// One bad entry must never make a change start from an empty list: the change fails, the file stays as it
// was, and a copy is kept aside.
TEST_F(PhoneStoreTest, AChangeToADamagedFileFailsAndWritesNothing) {
  const std::string damaged =
      "[{\"identity\":\"" + id_of('a') + R"(","name":"A","platform":"p","paired_at":1},
        {"identity": 5}])";
  struct Case {
    const char* what;
    std::function<kit::Status()> change;
  };
  for (const Case& c : std::vector<Case>{
           {"remember",
            [&] {
              auto r = store_.remember(key_of('b'), "B", "ios");
              return r ? kit::Status{} : kit::Status(r.error());
            }},
           {"remove", [&] { return store_.remove(id_of('a')); }}}) {
    write(damaged);
    fs::remove(folder_.path() / "remote-phones.damaged");
    auto changed = c.change();
    ASSERT_FALSE(changed) << c.what;
    EXPECT_TRUE(changed.error_text().starts_with(kDamagedText)) << changed.error_text();
    EXPECT_EQ(read(file()), damaged) << c.what;
    EXPECT_EQ(read(folder_.path() / "remote-phones.damaged"), damaged) << c.what;
  }
  write(damaged);
  store_.touch_last_seen(key_of('a'), "renamed");
  EXPECT_EQ(read(file()), damaged);
}

TEST_F(PhoneStoreTest, AMissingFileIsAnEmptyListForAChange) {
  auto record = store_.remember(key_of('a'), "A", "ios");
  ASSERT_TRUE(record) << record.error_text();
  EXPECT_EQ(store_.load().size(), 1u);
  EXPECT_FALSE(fs::exists(folder_.path() / "remote-phones.damaged"));
}

TEST_F(PhoneStoreTest, AnUnreadableFileIsDamagedNotMissing) {
  fs::create_directory(file());  // a folder where the file should be: reading fails even as root
  auto record = store_.remember(key_of('a'), "A", "ios");
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error_text().starts_with(kDamagedText)) << record.error_text();
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(PhoneStoreTest, TheFileIsThisUsersOnlyInAFolderOfItsOwn) {
  PhoneStore fresh(folder_.path() / "new" / "Qel Orvane");
  ASSERT_TRUE(fresh.remember(key_of('a'), "A", "ios"));
  struct stat st {};
  ASSERT_EQ(::stat((folder_.path() / "new" / "Qel Orvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder_.path() / "new" / "Qel Orvane" / "remote-phones.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(folder_.path() / "new" / "Qel Orvane" / "remote-phones.partial"));
}

}  // namespace
}  // namespace remote
