#include "platform/updater.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "peers/updates/server.h"
#include "peers/updates/signing.h"
#include "shared/kit/files.h"
#include "shared/runtime/runtime.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_standin::Script;

const std::string kPackage = "#!/bin/sh\necho 'version 0.2.0 runs'\n";

struct UpdaterTest : ::testing::Test {
  platform::Config config(const std::string& version = "0.1.0") const {
    platform::Config c;
    c.version = version;
    c.updater = {server.endpoint(), update_standin::public_key_config(keys)};
    return c;
  }
  platform::Updater updater(platform::UpdaterLimits limits = {}) const {
    auto u = platform::Updater::make(config(), limits);
    EXPECT_TRUE(u) << u.error_text();
    return *u;
  }
  Script offering(std::string signature) const {
    return Script{update_standin::Offer{"0.2.0", kPackage, std::move(signature)}};
  }
  template <class T>
  T run(rt::Awaitable<T> body) {
    return rt::block_on(rt::runtime().executor(), std::move(body));
  }

  update_standin::KeyPair keys = update_standin::make_key_pair();
  update_standin::Server server;
};

TEST_F(UpdaterTest, SettingsThatCannotServeGiveTheirReason) {
  std::string key = update_standin::public_key_config(keys);
  struct Case {
    const char* name;
    std::string endpoint;
    std::string key;
    const char* error;
  } cases[] = {
      {"no endpoint", "", key, "this build has no update settings"},
      {"no key", server.endpoint(), "", "this build has no update settings"},
      {"damaged key", server.endpoint(), key.substr(4), "this build's update key is damaged: "},
      {"ftp", "ftp://127.0.0.1/updates", key, "this build's update address is not usable: "},
      {"http elsewhere", "http://updates.example/{{target}}", key, "this build's update address is not usable: "},
      {"relative", "/updates/{{target}}", key, "this build's update address is not usable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Config config;
    config.version = "0.1.0";
    config.updater = {c.endpoint, c.key};
    auto u = platform::Updater::make(config);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error_text().starts_with(c.error)) << u.error_text();
  }
  platform::Config https;
  https.version = "0.1.0";
  https.updater = {"https://updates.example/updates/orvane/{{target}}/{{arch}}/{{current_version}}", key};
  auto u = platform::Updater::make(https);
  ASSERT_TRUE(u) << u.error_text();
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(u->check_url(), "https://updates.example/updates/orvane/linux/" + std::string(names.machine) + "/0.1.0");
}

TEST_F(UpdaterTest, ACheckAsksWithTheFilledPatternAndReadsTheOffer) {
  auto u = updater();
  auto none = run(u.check());
  ASSERT_TRUE(none) << none.error_text();
  EXPECT_EQ(*none, std::nullopt);
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(server.last_check_path(), "/updates/orvane/linux/" + std::string(names.machine) + "/0.1.0");

  std::string signature = update_standin::sign(keys, kPackage);
  server.set_script(offering(signature));
  auto offered = run(u.check());
  ASSERT_TRUE(offered) << offered.error_text();
  ASSERT_TRUE(*offered);
  EXPECT_EQ(**offered, (platform::OfferedUpdate{"0.2.0", server.origin() + "/packages/0.2.0", signature}));

  // The same version, or an older one, is no offer.
  for (const char* running : {"0.2.0", "0.10.0"}) {
    auto same = platform::Updater::make(config(running));
    auto answer = run(same->check());
    ASSERT_TRUE(answer) << answer.error_text();
    EXPECT_EQ(*answer, std::nullopt) << running;
  }

  Script failing = offering(signature);
  failing.check_status = 500;
  server.set_script(failing);
  auto failed = run(u.check());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error_text(), "the update server answered with status 500");
}

TEST_F(UpdaterTest, ADownloadIsHandedOutOnlyWhenItsSignatureHolds) {
  auto other = update_standin::make_key_pair();
  rt::ScopedTimings quick([](rt::Timings& t) { t.update.download_limit = 300ms; });
  struct Case {
    const char* name;
    Script script;
    platform::UpdaterLimits limits;
    const char* error;  // nullptr: the package comes back
  } cases[] = {
      {"good", offering(update_standin::sign(keys, kPackage)), {}, nullptr},
      {"legacy signature", offering(update_standin::sign(keys, kPackage, false)), {}, nullptr},
      {"bad signature", offering(update_standin::sign(keys, kPackage + " ")), {},
       "the signature does not match the package"},
      {"another key", offering(update_standin::sign(other, kPackage)), {}, "the package was signed by another key"},
      {"truncated", [&] {
         Script s = offering(update_standin::sign(keys, kPackage));
         s.truncate_package = true;
         return s;
       }(), {}, "transfer closed with"},
      {"error status", [&] {
         Script s = offering(update_standin::sign(keys, kPackage));
         s.package_status = 503;
         return s;
       }(), {}, "the package download answered with status 503"},
      {"too large", offering(update_standin::sign(keys, kPackage)), {64 * 1024, 16},
       "the answer is larger than 16 bytes"},
      {"stalled", [&] {
         Script s = offering(update_standin::sign(keys, kPackage));
         s.stall_package = true;
         return s;
       }(), {}, "the transfer went past its time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_script(c.script);
    auto u = updater(c.limits);
    auto offered = run(u.check());
    ASSERT_TRUE(offered && *offered) << (offered ? "nothing offered" : offered.error_text());
    auto package = run(u.download(**offered));
    if (!c.error) {
      ASSERT_TRUE(package) << package.error_text();
      EXPECT_EQ(*package, kPackage);
    } else {
      ASSERT_FALSE(package);
      EXPECT_TRUE(package.error_text().starts_with(c.error)) << package.error_text();
    }
  }
}

TEST_F(UpdaterTest, AnOfferElsewhereThanHttpsOrThisComputerIsRefused) {
  platform::OfferedUpdate offered{"0.2.0", "http://updates.example/packages/0.2.0", update_standin::sign(keys, kPackage)};
  auto package = run(updater().download(offered));
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error_text().starts_with("the package address http://updates.example/packages/0.2.0 is refused"))
      << package.error_text();
  EXPECT_EQ(server.downloads(), 0);
}

TEST_F(UpdaterTest, ACancelledDownloadLetsGoOfItsTransfer) {
  Script s = offering(update_standin::sign(keys, kPackage));
  s.stall_package = true;
  server.set_script(s);
  auto u = updater();
  auto offered = run(u.check());
  ASSERT_TRUE(offered && *offered);
  auto download = [](platform::Updater u, platform::OfferedUpdate o) -> rt::Awaitable<void> {
    auto package = co_await u.download(std::move(o));
    (void)package;
  };
  auto task = rt::spawn(rt::runtime().executor(), download(u, **offered));
  while (server.downloads() == 0) std::this_thread::yield();
  task.cancel();
  auto joined = run(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error_text(), "the task was cancelled");
  // The blocking pool's thread is free again: a new transfer is served at once.
  server.set_script(offering(update_standin::sign(keys, kPackage)));
  auto package = run(u.download(**offered));
  EXPECT_TRUE(package) << package.error_text();
}

TEST(ReplaceExecutable, PutsThePackageInPlaceKeepingTheMode) {
  tests::TempDir dir;
  fs::path exe = dir.path() / "qel-orvane";
  ASSERT_TRUE(kit::write_file(exe, "old program"));
  ASSERT_EQ(::chmod(exe.c_str(), 0751), 0);
  ASSERT_TRUE(platform::replace_executable(exe, kPackage));
  EXPECT_EQ(*kit::read_file(exe), kPackage);
  struct stat info{};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceExecutable, AFailedWriteLeavesTheInstalledProgramAsItWas) {
  tests::TempDir dir;
  fs::path exe = dir.path() / "qel-orvane";
  ASSERT_TRUE(kit::write_file(exe, "old program"));
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);

  // A disk that fills up part of the way: the file-size limit stops the write after 4 KiB.
  kit::ignore_file_size_signal();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto replaced = platform::replace_executable(exe, std::string(64 * 1024, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error_text().find("File too large"), std::string::npos) << replaced.error_text();
  EXPECT_EQ(*kit::read_file(exe), "old program");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto missing = platform::replace_executable(dir.path() / "gone", kPackage);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(Versions, NewerComparesNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"0.2.0", "0.1.0", true}, {"0.10.0", "0.9.9", true}, {"0.1.0", "0.1.0", false},
               {"0.1", "0.1.0", false},  {"0.1.1", "0.1", true},    {"1.0.0-beta", "0.9.0", true},
               {"0.9.0", "1.0.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto newer = platform::is_newer_version(c.a, c.b);
    ASSERT_TRUE(newer) << newer.error_text();
    EXPECT_EQ(*newer, c.newer);
  }
  for (const char* bad : {"", "1..2", "v1.0", "1.x", "-1"}) EXPECT_FALSE(platform::is_newer_version(bad, "0.1.0")) << bad;
}

}  // namespace
