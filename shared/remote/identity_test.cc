#include "shared/remote/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/kit/internal/random_source.h"
#include "base/kit/text.h"
#include "tests/temp_dir.h"

namespace remote {
namespace {

namespace fs = std::filesystem;

class LoadIdentity : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "remote-identity"; }
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string get() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  tests::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

// 43 characters of a known seed.
const std::string kSeedText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST_F(LoadIdentity, MakesAndStoresANewSeedThenReadsTheSameIdentity) {
  auto first = load_identity(dir_);
  ASSERT_TRUE(first) << first.error_text();
  std::string stored = get();
  EXPECT_EQ(stored.size(), 43u);
  EXPECT_EQ(stored.find_first_of("\r\n=+/"), std::string::npos);
  auto seed = kit::base64url_decode(stored);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "remote-identity.partial"));

  auto second = load_identity(dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(second->noise_public(), first->noise_public());
  EXPECT_EQ(handshake::relay_id(*second), handshake::relay_id(*first));
  EXPECT_EQ(get(), stored);
}

TEST_F(LoadIdentity, AcceptsTheSeedWithWhiteSpaceAround) {
  for (const std::string& text : {kSeedText, kSeedText + "\r\n", "  " + kSeedText + " ", "\xc2\xa0" + kSeedText}) {
    SCOPED_TRACE(text);
    put(text);
    auto id = load_identity(dir_);
    ASSERT_TRUE(id) << id.error_text();
    EXPECT_EQ(id->seed()[31], 31);
  }
}

TEST_F(LoadIdentity, DamagedFilesAreRefusedAndLeftAlone) {
  std::string last_bits = kSeedText;
  last_bits.back() = 'h';  // 33 in the alphabet: an unused low bit set
  const std::string cases[] = {
      "",
      kSeedText.substr(0, 42),
      kSeedText + "A",
      kSeedText + "=",
      "+" + kSeedText.substr(1),
      kSeedText.substr(0, 20) + "/" + kSeedText.substr(21),
      last_bits,
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8fHw",  // 34 bytes
  };
  for (const auto& text : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    put(text);
    auto id = load_identity(dir_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error_text(), "this computer's pairing identity is damaged");
    EXPECT_EQ(get(), text);
  }
}

TEST_F(LoadIdentity, UnreadableFilesGiveTheReadFailure) {
  put(std::string("\xff\xfe") + kSeedText);
  auto not_utf8 = load_identity(dir_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error_text(),
            "this computer's pairing identity could not be read: stream did not contain valid UTF-8");

  // Tests run as root, so an unreadable file is made as a folder in its place.
  fs::remove(file());
  fs::create_directory(file());
  auto folder = load_identity(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error_text(), "this computer's pairing identity could not be read: " +
                                     std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) +
                                     ")");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(LoadIdentity, AFailedWriteGivesItsTextAndNoIdentity) {
  // The sibling that write_atomically writes first is taken by a folder, so storing the new seed fails.
  fs::create_directory(dir_ / "remote-identity.partial");
  auto id = load_identity(dir_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error_text(), std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) + ")");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LoadIdentity, AStateDirectoryThatIsAFileCannotBeRead) {
  fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker) << "x";
  auto id = load_identity(blocker);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error_text(), "this computer's pairing identity could not be read: " +
                                 std::string(std::strerror(ENOTDIR)) + " (os error " + std::to_string(ENOTDIR) + ")");
}

ssize_t failing_source(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST_F(LoadIdentity, ARandomSourceFailureIsAnErrorAndWritesNothing) {
  kit::internal::ScopedRandomSource broken(&failing_source);
  auto id = load_identity(dir_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error_text().rfind("the system's randomness failed: ", 0), 0u) << id.error_text();
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace remote
