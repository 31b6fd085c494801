#include "base/kit/protect.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/kit/files.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Protect : public ::testing::Test {
 protected:
  tests::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path key_ = dir_ / "data-protection.key";
};

TEST_F(Protect, RoundTripsAndHidesTheText) {
  const std::string plain = "{\n  \"site\": \"example.org\",\n  \"secret\": \"s3cr3t-cookie\"\n}";
  auto sealed = kit::protect(dir_, plain);
  ASSERT_TRUE(sealed) << sealed.error_text();
  EXPECT_TRUE(kit::is_protected(*sealed));
  EXPECT_EQ(sealed->find("s3cr3t"), std::string::npos);
  EXPECT_EQ(sealed->size(), 9 + 12 + plain.size() + 16);
  auto opened = kit::unprotect(dir_, *sealed);
  ASSERT_TRUE(opened) << opened.error_text();
  EXPECT_EQ(*opened, plain);
}

TEST_F(Protect, KeyFileIsMadeOnceForThisUserOnly) {
  ASSERT_TRUE(kit::protect(dir_, "a"));
  struct stat st{};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto first_key = kit::read_file(key_);
  auto second = kit::protect(dir_, "b");
  ASSERT_TRUE(second);
  EXPECT_EQ(*kit::read_file(key_), *first_key);
  // Nothing but the key is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Protect, EachSealUsesAFreshNonce) {
  auto a = kit::protect(dir_, "same text");
  auto b = kit::protect(dir_, "same text");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(Protect, AnyChangedByteIsRefused) {
  auto sealed = kit::protect(dir_, "the text");
  ASSERT_TRUE(sealed);
  // Past the header: the nonce, the ciphertext and the tag are all authenticated.
  for (std::size_t at = 9; at < sealed->size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = *sealed;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    auto opened = kit::unprotect(dir_, bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error_text(), "it is damaged or was protected with another key");
  }
  EXPECT_FALSE(kit::unprotect(dir_, sealed->substr(0, sealed->size() - 1)));
  EXPECT_FALSE(kit::unprotect(dir_, sealed->substr(0, 20)));
}

TEST_F(Protect, AnotherKeyCannotOpenIt) {
  auto sealed = kit::protect(dir_, "the text");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(kit::write_file(key_, std::string(32, 'k')));
  auto opened = kit::unprotect(dir_, *sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error_text(), "it is damaged or was protected with another key");
}

TEST_F(Protect, OpeningNeverMakesAKey) {
  tests::TempDir other;
  auto sealed = kit::protect(other.path(), "x");
  ASSERT_TRUE(sealed);
  auto opened = kit::unprotect(dir_, *sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error_text(), "it was protected with a key this computer no longer has");
  EXPECT_FALSE(fs::exists(key_));
}

TEST_F(Protect, DamagedKeyIsReportedAndKept) {
  ASSERT_TRUE(kit::write_file(key_, "short"));
  auto sealed = kit::protect(dir_, "x");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error_text(), "the protection key " + key_.string() + " is damaged (it should hold 32 bytes)");
  EXPECT_EQ(*kit::read_file(key_), "short");
}

TEST_F(Protect, PlainTextIsNotTheProtectedForm) {
  const std::string_view texts[] = {"", "{}", "[1]", "QELPROT1", std::string_view("\0QELPROT", 8)};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(kit::is_protected(text));
    auto opened = kit::unprotect(dir_, text);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error_text(), "this is not in the protected form");
  }
}

TEST_F(Protect, KeyFileUnderAFileCannotBeMade) {
  ASSERT_TRUE(kit::write_file(dir_ / "plain", "x"));
  auto sealed = kit::protect(dir_ / "plain" / "data", "x");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error_text().starts_with("the protection key")) << sealed.error_text();
}

}  // namespace
