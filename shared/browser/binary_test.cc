#include "shared/browser/binary.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "peers/browser_repository/repository.h"
#include "shared/browser/testing/test_archive.h"
#include "shared/browser/testing/test_listener.h"
#include "base/kit/digest.h"
#include "base/kit/files.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/timings.h"
#include "tests/temp_dir.h"

namespace browser::binary {
namespace {
namespace fs = std::filesystem;
using standin::BrowserRepository;
using namespace std::chrono_literals;

TEST(Manifest, TheCompiledInManifestPinsTheVersionAndNoArchiveForThisPlatform) {
  const auto& m = manifest();
  ASSERT_TRUE(m) << m.error_text();
  EXPECT_EQ(m->chrome, "149.0.7827.55");
  EXPECT_EQ(m->archives.count(std::string(kPlatform)), 0u);
  EXPECT_EQ(&manifest(), &m);
}

TEST(Manifest, ReadingRules) {
  const std::string archive = R"({"name":"a.zip","bytes":12,"sha256":"ab"})";
  auto plain = read_manifest(R"({"chrome":"1.2","archives":{"linux64":)" + archive + "}}");
  ASSERT_TRUE(plain) << plain.error_text();
  EXPECT_EQ(plain->archives.at("linux64").bytes, 12u);
  // Comments, the script's version and unknown keys change nothing.
  auto commented = read_manifest(R"({"comment":"x","chrome":"1.2","playwright":"9","extra":[1],"archives":)"
                                 R"({"linux64":{"name":"a.zip","bytes":12,"sha256":"ab","note":null}}})");
  ASSERT_TRUE(commented) << commented.error_text();
  EXPECT_EQ(commented->chrome, plain->chrome);
  EXPECT_EQ(commented->archives.at("linux64").name, "a.zip");

  struct Case {
    const char* text;
    const char* error;
  } faults[] = {
      {R"({"archives":{}})", "missing field `chrome`"},
      {R"({"chrome":"1","archives":[]})", "invalid type: sequence, expected a map"},
      {R"({"chrome":"1","archives":{"x":{"name":"a","bytes":-1,"sha256":"s"}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"chrome":"1","archives":{"x":"a"}})", "invalid type: string \"a\", expected struct Archive"},
      {R"({"chrome":"1","chrome":"2","archives":{}})", "duplicate field `chrome`"},
  };
  for (const Case& c : faults) {
    SCOPED_TRACE(c.text);
    auto m = read_manifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error_text().find(c.error), std::string::npos) << m.error_text();
  }
}

TEST(Folders, TheBrowserFolderAndItsProgram) {
  tests::TempDir dir;
  BrowserManifest m{"149.0.7827.55", {}};
  EXPECT_EQ(browser_folder("/data", m), fs::path("/data/browser/149.0.7827.55"));
  EXPECT_EQ(browser_folder("/data/", m), fs::path("/data/browser/149.0.7827.55"));
  EXPECT_EQ(profile_folder("/data"), fs::path("/data/browser-profile"));

  fs::path folder = browser_folder(dir.path(), m);
  fs::create_directories(folder);
  EXPECT_FALSE(executable(dir.path(), m));
  fs::create_directories(folder / kProgramName);  // a folder of that name does not count
  EXPECT_FALSE(executable(dir.path(), m));
  fs::remove(folder / kProgramName);
  fs::create_directories(dir.path() / "browser" / "1.0");
  ASSERT_TRUE(kit::write_file(dir.path() / "browser" / "1.0" / kProgramName, "x"));  // another version's
  EXPECT_FALSE(executable(dir.path(), m));
  ASSERT_TRUE(kit::write_file(folder / kProgramName, "x"));
  EXPECT_EQ(executable(dir.path(), m), folder / kProgramName);
}

TEST(Folders, TheProgramFallsBackToTheSystemsHeadlessShell) {
  tests::TempDir dir;
  std::error_code ec;
  if (!fs::is_regular_file(kSystemProgram, ec)) GTEST_SKIP() << "no system headless shell";
  EXPECT_EQ(program(dir.path()), fs::path(kSystemProgram));
}

TEST(Download, TheUrl) {
  EXPECT_EQ(download_url("https://r.example", "1.2", "a.zip"), "https://r.example/browser/1.2/a.zip");
  EXPECT_EQ(download_url("https://r.example///", "1.2", "a.zip"), "https://r.example/browser/1.2/a.zip");
  EXPECT_EQ(download_url("", "1.2", "a.zip"), "/browser/1.2/a.zip");
}

class FetchTest : public runtime::testing::RuntimeTest {
 protected:
  static constexpr const char* kVersion = "149.0.1";
  static constexpr const char* kName = "chrome-headless-shell-linux64.zip";

  FetchTest() {
    good_ = testing::make_zip({{"chrome-headless-shell-linux64/"},
                               {"chrome-headless-shell-linux64/chrome-headless-shell", "#!/bin/sh\n", S_IFREG | 0755},
                               {"chrome-headless-shell-linux64/locales/en-US.pak", "en"}},
                              dir_.path() / "scratch.zip");
    fs::remove(dir_.path() / "scratch.zip");
  }

  // A manifest that pins `bytes` (its size and digest) as this platform's archive.
  BrowserManifest manifest_for(const std::string& bytes) {
    return BrowserManifest{kVersion, {{std::string(kPlatform), Archive{kName, bytes.size(), kit::sha256_hex(bytes)}}}};
  }
  void publish(std::string bytes, BrowserRepository::Behaviour b = BrowserRepository::Behaviour::serve) {
    repo_.publish(std::string(kVersion) + "/" + kName, std::move(bytes), b);
  }
  // Runs the install task and gives what it logged.
  std::string install(const BrowserManifest& m) {
    ::testing::internal::CaptureStderr();
    run(ensure_installed(data_, repo_.origin(), m));
    return ::testing::internal::GetCapturedStderr();
  }
  fs::path folder() { return data_ / "browser" / kVersion; }
  fs::path work() { return data_ / "browser" / (std::string(".") + kVersion + ".part"); }

  tests::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  BrowserRepository repo_;
  std::string good_;
};

TEST_F(FetchTest, AGoodArchiveIsFetchedCheckedUnpackedAndMovedIntoPlace) {
  publish(good_);
  auto m = manifest_for(good_);
  EXPECT_EQ(install(m), "browser: not here yet; fetching 149.0.1\nbrowser: fetched\n");
  auto program = executable(data_, m);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, folder() / "chrome-headless-shell");
  EXPECT_NE(fs::status(*program).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(*kit::read_file(folder() / "locales" / "en-US.pak"), "en");
  EXPECT_FALSE(fs::exists(work()));

  // Present: nothing logged, nothing asked of the repository.
  int asked = repo_.requests();
  EXPECT_EQ(install(m), "");
  EXPECT_EQ(repo_.requests(), asked);
}

TEST_F(FetchTest, AnUpperCaseDigestIsTheSameDigest) {
  publish(good_);
  auto m = manifest_for(good_);
  auto& digest = m.archives.at(std::string(kPlatform)).sha256;
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(install(m), "browser: not here yet; fetching 149.0.1\nbrowser: fetched\n");
}

TEST_F(FetchTest, EveryFailureLeavesNothingBehindAndTheNextStartTriesAgain) {
  runtime::ScopedTimings fast([](runtime::Timings& t) {
    t.browser_download.answer = 300ms;
    t.browser_download.chunk = 300ms;
  });
  const std::string size = std::to_string(good_.size());
  const std::string evil = testing::make_zip({{"top/chrome-headless-shell", "x"}, {"top/../../../evil", "x"}},
                                             dir_.path() / "evil.zip");
  std::string damaged = good_;
  damaged[damaged.size() / 2] ^= 0x5a;
  using B = BrowserRepository::Behaviour;
  struct Case {
    const char* what;
    std::string served;        // what the repository sends
    std::string pinned;        // what the manifest pins
    B behaviour;
    std::string error;         // the start of the logged text
  } cases[] = {
      {"one byte more than published", good_ + "!", good_, B::serve,
       "the download is larger than the " + size + " bytes that were published, and was not kept"},
      {"one byte fewer than published", good_.substr(0, good_.size() - 1), good_, B::serve,
       "the download is " + std::to_string(good_.size() - 1) + " bytes and " + size +
           " were published, so it arrived incomplete"},
      {"a wrong digest", damaged, good_, B::serve,
       "the browser that arrived is not the one that was published, and was not kept"},
      {"an archive with a ../ entry", evil, evil, B::serve, "the download holds a file with a name that is not a path"},
      {"a broken connection", good_, good_, B::cut, "the download failed: "},
      {"a stalled download", good_, good_, B::stall, "the download stopped for 0.3s and was abandoned"},
      {"no answer", good_, good_, B::silent, repo_.origin() + "/browser/149.0.1/" + kName + " did not answer within 0.3s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.served, c.behaviour);
    std::string log = install(manifest_for(c.pinned));
    EXPECT_EQ(log.rfind("browser: not here yet; fetching 149.0.1\n"
                        "browser: not fetched, and will be tried again next time: " + c.error, 0), 0u)
        << log;
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(work()));
  }
  publish(good_);
  EXPECT_EQ(install(manifest_for(good_)), "browser: not here yet; fetching 149.0.1\nbrowser: fetched\n");
  EXPECT_TRUE(executable(data_, manifest_for(good_)));
}

TEST_F(FetchTest, AFollowedRedirectIsNotYetTheAnswer) {
  // The two limits differ, so the text tells which one ran out.
  runtime::ScopedTimings fast([](runtime::Timings& t) {
    t.browser_download.answer = 400ms;
    t.browser_download.chunk = 200ms;
  });
  testing::Listener closes({});  // takes the request and closes without a word
  const std::string url = repo_.origin() + "/browser/149.0.1/" + kName;
  repo_.publish("elsewhere/silent.zip", good_, BrowserRepository::Behaviour::silent);
  repo_.publish("elsewhere/good.zip", good_);
  struct Case {
    std::string location;
    std::string logged;  // after "not fetched, and will be tried again next time: "
  } cases[] = {
      {"/browser/elsewhere/silent.zip", url + " did not answer within 0.4s\n"},
      {"http://127.0.0.1:" + std::to_string(closes.port()) + "/x",
       "the browser could not be fetched: Empty reply from server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    repo_.redirect(std::string(kVersion) + "/" + kName, c.location);
    EXPECT_EQ(install(manifest_for(good_)), "browser: not here yet; fetching 149.0.1\n"
                                            "browser: not fetched, and will be tried again next time: " + c.logged);
    EXPECT_FALSE(fs::exists(work()));
  }
  repo_.redirect(std::string(kVersion) + "/" + kName, "/browser/elsewhere/good.zip");
  EXPECT_EQ(install(manifest_for(good_)), "browser: not here yet; fetching 149.0.1\nbrowser: fetched\n");
}

TEST_F(FetchTest, AMissingArchiveIsNotPublished) {
  std::string log = install(manifest_for(good_));
  EXPECT_EQ(log, "browser: not here yet; fetching 149.0.1\nbrowser: not fetched, and will be tried again next time: "
                 "the browser is not published at " + repo_.origin() + "/browser/149.0.1/" + kName +
                 " (404 Not Found)\n");
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(FetchTest, NoArchiveForThisPlatformIsSaidByName) {
  BrowserManifest m{"149.0.7827.55", {{"win64", Archive{"chrome-headless-shell-win64.zip", 1, "00"}}}};
  std::string log = install(m);
  EXPECT_EQ(log, "browser: not here yet; fetching 149.0.7827.55\nbrowser: not fetched, and will be tried again next "
                 "time: no browser has been published for linux64 at version 149.0.7827.55\n");
  EXPECT_EQ(repo_.requests(), 0);
}

TEST_F(FetchTest, AnEmptyRepositoryIsUsedAsItIs) {
  auto m = manifest_for(good_);
  auto fetched = run(fetch(data_, "", m));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error_text().rfind("the browser could not be fetched: ", 0), 0u) << fetched.error_text();
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(FetchTest, ABrowserFolderWithoutItsProgramIsFetchedAgain) {
  publish(good_);
  auto m = manifest_for(good_);
  fs::create_directories(folder() / "locales");
  ASSERT_TRUE(kit::write_file(folder() / "locales" / "left-over.pak", "old"));
  std::string log = install(m);
  EXPECT_EQ(log, "browser: not here yet; fetching 149.0.1\nbrowser: its folder is there without its program; "
                 "fetching it again\nbrowser: fetched\n");
  EXPECT_TRUE(executable(data_, m));
  EXPECT_FALSE(fs::exists(folder() / "locales" / "left-over.pak"));
}

TEST_F(FetchTest, AnInterruptedAttemptsWorkFolderIsCleared) {
  publish(good_);
  fs::create_directories(work() / "out");
  ASSERT_TRUE(kit::write_file(work() / "half.zip", "half"));
  EXPECT_EQ(install(manifest_for(good_)), "browser: not here yet; fetching 149.0.1\nbrowser: fetched\n");
  EXPECT_FALSE(fs::exists(work()));
}

}  // namespace
}  // namespace browser::binary
