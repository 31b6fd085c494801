#include "platform/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "peers/updates/server.h"
#include "peers/updates/signing.h"
#include "platform/process/process.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/machine/machine.h"
#include "base/runtime/runtime.h"
#include "tests/file_flags.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_standin::Script;

const std::string kPackage = "#!/bin/sh\necho 'version 0.2.0 runs'\n";

// The files in `folder`, by name.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct UpdaterTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(kit::write_file(executable, "old program")); }

  platform::Config config(const std::string& version = "0.1.0") const {
    platform::Config c;
    c.version = version;
    c.updater = {server.endpoint(), update_standin::public_key_config(keys)};
    return c;
  }
  platform::Updater updater(platform::UpdaterLimits limits = {}) const {
    auto u = platform::Updater::make(config(), limits, executable);
    EXPECT_TRUE(u) << u.error_text();
    return *u;
  }
  Script offering(std::string signature) const {
    return Script{update_standin::Offer{"0.2.0", kPackage, std::move(signature)}};
  }
  std::string signed_package() const { return update_standin::sign_release(keys, kPackage, "0.2.0"); }
  // Has the server offer `script`, and downloads what `u` is offered.
  kit::Result<platform::PackageFile> offer_and_download(const platform::Updater& u, Script script) {
    server.set_script(std::move(script));
    auto offered = run(u.check());
    if (!offered) return kit::error("the check failed: " + offered.error_text());
    if (!*offered) return kit::error("nothing was offered");
    return run(u.download(**offered));
  }
  template <class T>
  T run(runtime::Awaitable<T> body) {
    return runtime::block_on(runtime::runtime().executor(), std::move(body));
  }

  tests::TempDir dir;
  const fs::path executable = dir.path() / "qel-orvane";  // what an install would replace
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

  std::string signature = signed_package();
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
  runtime::ScopedTimings quick([](runtime::Timings& t) { t.update.download_limit = 300ms; });
  struct Case {
    const char* name;
    Script script;
    platform::UpdaterLimits limits;
    const char* error;  // nullptr: the package comes back
  } cases[] = {
      {"good", offering(signed_package()), {}, nullptr},
      {"legacy signature", offering(update_standin::sign_release(keys, kPackage, "0.2.0", false)), {}, nullptr},
      {"bad signature", offering(update_standin::sign_release(keys, kPackage + " ", "0.2.0")), {},
       "the signature does not match the package"},
      {"another key", offering(update_standin::sign_release(other, kPackage, "0.2.0")), {},
       "the package was signed by another key"},
      {"truncated", [&] {
         Script s = offering(signed_package());
         s.truncate_package = true;
         return s;
       }(), {}, "transfer closed with"},
      {"error status", [&] {
         Script s = offering(signed_package());
         s.package_status = 503;
         return s;
       }(), {}, "the package download answered with status 503"},
      {"too large", offering(signed_package()), {64 * 1024, 16},
       "the answer is larger than 16 bytes"},
      {"stalled", [&] {
         Script s = offering(signed_package());
         s.stall_package = true;
         return s;
       }(), {}, "the transfer went past its time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = offer_and_download(updater(c.limits), c.script);
    if (!c.error) {
      // Streamed into a hidden file beside the executable, which goes when the package is dropped.
      ASSERT_TRUE(package) << package.error_text();
      EXPECT_EQ(package->path().parent_path(), dir.path());
      EXPECT_TRUE(package->path().filename().string().starts_with(".qel-orvane.update-")) << package->path();
      EXPECT_EQ(*kit::read_file(package->path()), kPackage);
    } else {
      ASSERT_FALSE(package);
      EXPECT_TRUE(package.error_text().starts_with(c.error)) << package.error_text();
    }
    package = kit::error("dropped");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"qel-orvane"});
  }
}

// The signature binds the package to the offered version through its trusted comment: a genuine package of
// another version, offered as a newer one, is refused.
TEST_F(UpdaterTest, TheSignatureMustNameTheOfferedVersion) {
  struct Case {
    const char* comment;
    bool accepted;
  } cases[] = {
      {"version:0.2.0", true},
      {"qel-orvane release version:0.2.0", true},
      {"timestamp:1700000000\tfile:qel-orvane\tversion:0.2.0", true},
      {"timestamp:1700000000\tfile:qel-orvane\thashed", false},  // minisign's own comment
      {"qel-orvane release version:0.1.0", false},                 // an older build
      {"version:0.2.0.1", false},
      {"version:0.2.0-rc.1", false},
      {"version: 0.2.0", false},
      {"Version:0.2.0", false},
      {"version:0.2.0 version:0.1.0", false},
      {"version:0.2.0 version:0.2.0", false},
      {"release-version:0.2.0", false},
  };
  auto u = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto package = offer_and_download(u, offering(update_standin::sign(keys, kPackage, true, c.comment)));
    EXPECT_EQ(bool(package), c.accepted) << (package ? "accepted" : package.error_text());
    if (!c.accepted && !package) {
      EXPECT_EQ(package.error_text(), "the package is not signed for version 0.2.0: its signature's trusted comment "
                                      "does not hold the word version:0.2.0");
    }
  }
}

// The version reaches log lines and the signature check: only a plain version text is taken.
TEST_F(UpdaterTest, AnOfferedVersionMustBeAPlainVersionText) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {
      {"0.2.0", true},
      {"0.2.0-rc.1", true},
      {"0.2.0-rc-1+build.5", true},
      {"0.2.0+build", true},
      {"18446744073709551615.0.0", true},  // the largest number that fits in 64 bits
      {"18446744073709551616.0.0", false},
      {"0.18446744073709551616.0", false},
      {"0.2.99999999999999999999", false},
      {"0.2.0-x\nupdate: version 9.9.9 is ready and starts on the next launch", false},
      {"0.2.0\r", false},
      {"0.2.0 ", false},
      {"0.2", false},
      {"0.2.0.1", false},
      {"0.2.0-", false},
      {"0.2.0+", false},
      {"0.2.0-rc_1", false},
      {"v0.2.0", false},
  };
  auto u = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    server.set_script(Script{update_standin::Offer{c.version, kPackage, update_standin::sign_release(keys, kPackage, c.version)}});
    auto offered = run(u.check());
    if (c.offered) {
      ASSERT_TRUE(offered) << offered.error_text();
      ASSERT_TRUE(*offered);
      EXPECT_EQ((*offered)->version, c.version);
    } else {
      ASSERT_FALSE(offered);
      EXPECT_EQ(offered.error_text(), "the update server's answer does not read: the offered version is not a "
                                      "version text like 1.2.3 or 1.2.3-rc.1");
    }
  }
}

// A package signed by the minisign program as a release engineer signs one, with the version in the comment.
TEST_F(UpdaterTest, APackageSignedWithTheMinisignProgramIsTaken) {
  auto program = machine::find_program("minisign");
  ASSERT_TRUE(program) << "minisign is not installed (scripts/setup installs it)";
  tests::TempDir keys_dir;
  const fs::path pub = keys_dir.path() / "key.pub", sec = keys_dir.path() / "key.sec";
  const fs::path package = keys_dir.path() / "qel-orvane";
  ASSERT_TRUE(kit::write_file(package, kPackage));
  auto minisign = [&](std::vector<std::string> args) {
    auto child = proc::start(proc::Command{.program = *program, .args = std::move(args)});
    if (!child) return -1;
    auto exit = child->wait(std::chrono::milliseconds(20000));
    return exit && *exit ? (*exit)->code : -1;
  };
  ASSERT_EQ(minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
  platform::Config settings = config();
  settings.updater.public_key = kit::base64_encode(*kit::read_file(pub));
  auto u = platform::Updater::make(settings, {}, executable);
  ASSERT_TRUE(u) << u.error_text();
  struct Case {
    const char* comment;  // nullptr: minisign's own
    bool accepted;
  } cases[] = {{"qel-orvane release version:0.2.0", true}, {"qel-orvane release version:0.1.9", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment ? c.comment : "minisign's own comment");
    std::vector<std::string> args{"-S", "-s", sec.string(), "-m", package.string()};
    if (c.comment) args.insert(args.end(), {"-t", c.comment});
    ASSERT_EQ(minisign(args), 0);
    auto downloaded = offer_and_download(*u, offering(*kit::read_file(keys_dir.path() / "qel-orvane.minisig")));
    if (c.accepted) {
      EXPECT_TRUE(downloaded) << downloaded.error_text();
    } else {
      ASSERT_FALSE(downloaded);
      EXPECT_TRUE(downloaded.error_text().starts_with("the package is not signed for version 0.2.0"))
          << downloaded.error_text();
    }
  }
}

TEST_F(UpdaterTest, AnOfferElsewhereThanHttpsOrThisComputerIsRefused) {
  platform::OfferedUpdate offered{"0.2.0", "http://updates.example/packages/0.2.0", signed_package()};
  auto package = run(updater().download(offered));
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error_text().starts_with("the package address http://updates.example/packages/0.2.0 is refused"))
      << package.error_text();
  EXPECT_EQ(server.downloads(), 0);
}

TEST_F(UpdaterTest, ACancelledDownloadLetsGoOfItsTransfer) {
  Script s = offering(signed_package());
  s.stall_package = true;
  server.set_script(s);
  auto u = updater();
  auto offered = run(u.check());
  ASSERT_TRUE(offered && *offered);
  auto download = [](platform::Updater u, platform::OfferedUpdate o) -> runtime::Awaitable<void> {
    auto package = co_await u.download(std::move(o));
    (void)package;
  };
  auto task = runtime::spawn(runtime::runtime().executor(), download(u, **offered));
  while (server.downloads() == 0) std::this_thread::yield();
  task.cancel();
  auto joined = run(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error_text(), "the task was cancelled");
  // The blocking pool's thread is free again: a new transfer is served at once. The cancelled one's file is
  // gone.
  server.set_script(offering(signed_package()));
  auto package = run(u.download(**offered));
  EXPECT_TRUE(package) << package.error_text();
  package = kit::error("dropped");
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"qel-orvane"});
}

// Opens `path` and locks it as a download holds its package; closing the descriptor lets go.
platform::PackageFile held_as_a_download_holds(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return platform::PackageFile(path, fd);
}

TEST(LeftoverPackages, OnlyUnheldFilesNamedAsPackagesGo) {
  tests::TempDir dir;
  const fs::path exe = dir.path() / "qel-orvane";
  ASSERT_TRUE(kit::write_file(exe, "program"));
  ASSERT_TRUE(kit::write_file(dir.path() / "elsewhere", "a link's target"));
  struct Case {
    const char* name;
    enum { file, held, folder, link } kind;
    bool removed;
  } cases[] = {
      {".qel-orvane.update-Ab3xY9", Case::file, true},
      {".qel-orvane.update-000000", Case::file, true},
      {".qel-orvane.update-HeLd01", Case::held, false},  // a running program's package
      {".qel-orvane.update-Ab3xY", Case::file, false},  // not six characters
      {".qel-orvane.update-Ab3xY90", Case::file, false},
      {".qel-orvane.update-Ab3.Y9", Case::file, false},  // not letters and digits
      {".qel-orvane.update-Ab3xY9.bak", Case::file, false},
      {"qel-orvane.update-Ab3xY9", Case::file, false},  // not hidden
      {".other.update-Ab3xY9", Case::file, false},  // another program's
      {".qel-orvane.update-Folder", Case::folder, false},
      {".qel-orvane.update-Link01", Case::link, false},
  };
  std::vector<platform::PackageFile> holders;
  for (const auto& c : cases) {
    const fs::path p = dir.path() / c.name;
    if (c.kind == Case::folder) {
      fs::create_directory(p);
    } else if (c.kind == Case::link) {
      fs::create_symlink(dir.path() / "elsewhere", p);
    } else {
      ASSERT_TRUE(kit::write_file(p, "package"));
    }
    if (c.kind == Case::held) holders.push_back(held_as_a_download_holds(p));
  }
  EXPECT_EQ(platform::remove_leftover_packages(exe), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_TRUE(fs::exists(exe));
}

// A package held by a program that is killed stays on disk; the next start takes it. One held by a running
// program, this one's own download included, stays.
TEST_F(UpdaterTest, APackageLeftByAKilledProgramGoesAtTheNextStart) {
  auto package = offer_and_download(updater(), offering(signed_package()));
  ASSERT_TRUE(package) << package.error_text();
  const fs::path left = dir.path() / ".qel-orvane.update-Killed";
  ASSERT_TRUE(kit::write_file(left, kPackage));
  // The other program: locks the file as a download does, says so, and waits to be killed.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  struct Killed {
    pid_t pid;
    ~Killed() {  // also when an assertion ends the test early
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } child{::fork()};
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    int fd = ::open(left.c_str(), O_RDONLY);
    char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');

  EXPECT_EQ(platform::remove_leftover_packages(executable), 0u);
  EXPECT_TRUE(fs::exists(left));
  EXPECT_TRUE(fs::exists(package->path()));

  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
  child.pid = 0;
  EXPECT_EQ(platform::remove_leftover_packages(executable), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(package->path()));
  *package = platform::PackageFile();
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"qel-orvane"});
}

TEST(ReplaceExecutable, PutsThePackageInPlaceKeepingTheMode) {
  tests::TempDir dir;
  fs::path exe = dir.path() / "qel-orvane", package = dir.path() / ".qel-orvane.update-test";
  ASSERT_TRUE(kit::write_file(exe, "old program"));
  ASSERT_EQ(::chmod(exe.c_str(), 0751), 0);
  ASSERT_TRUE(kit::write_file(package, kPackage));
  ASSERT_TRUE(platform::replace_executable(exe, package));
  EXPECT_EQ(*kit::read_file(exe), kPackage);
  struct stat info{};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"qel-orvane"});
}

TEST(ReplaceExecutable, AFailureLeavesTheInstalledProgramAsItWas) {
  tests::TempDir dir;
  fs::path exe = dir.path() / "qel-orvane", package = dir.path() / ".qel-orvane.update-test";
  ASSERT_TRUE(kit::write_file(exe, "old program"));
  ASSERT_TRUE(kit::write_file(package, kPackage));
  {
    tests::FileFlag immutable(exe, FS_IMMUTABLE_FL);  // a program that may not be replaced
    if (!immutable.held()) GTEST_SKIP() << "this file system has no immutable files";
    auto replaced = platform::replace_executable(exe, package);
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error_text().find("Operation not permitted"), std::string::npos) << replaced.error_text();
  }
  EXPECT_EQ(*kit::read_file(exe), "old program");
  EXPECT_EQ(*kit::read_file(package), kPackage);

  auto missing = platform::replace_executable(dir.path() / "gone", package);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

// A disk that fills up part of the way while the package arrives: the file-size limit stops its write after
// 4 KiB. The download fails and leaves nothing beside the executable.
TEST_F(UpdaterTest, ADownloadThatCannotBeWrittenLeavesNothingBehind) {
  const std::string large = kPackage + "#" + std::string(64 * 1024, '-') + "\n";
  server.set_script(Script{update_standin::Offer{"0.2.0", large, update_standin::sign_release(keys, large, "0.2.0")}});
  auto u = updater();
  auto offered = run(u.check());
  ASSERT_TRUE(offered && *offered);
  kit::ignore_file_size_signal();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto package = run(u.download(**offered));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error_text().starts_with("the download could not be written: File too large"))
      << package.error_text();
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"qel-orvane"});
  EXPECT_EQ(*kit::read_file(executable), "old program");
}

TEST(Versions, NewerComparesNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"0.2.0", "0.1.0", true}, {"0.10.0", "0.9.9", true}, {"0.1.0", "0.1.0", false},
               {"0.1", "0.1.0", false},  {"0.1.1", "0.1", true},    {"1.0.0-beta", "0.9.0", true},
               {"0.9.0", "1.0.0", false}, {"18446744073709551615.0.0", "18446744073709551614.0.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto newer = platform::is_newer_version(c.a, c.b);
    ASSERT_TRUE(newer) << newer.error_text();
    EXPECT_EQ(*newer, c.newer);
  }
  for (const char* bad : {"", "1..2", "v1.0", "1.x", "-1", "18446744073709551616.0.0", "1.0.0-rc..1"})
    EXPECT_FALSE(platform::is_newer_version(bad, "0.1.0")) << bad;
}

// Equal numbers: the pre-release decides, as semantic versions order them; build data never does.
TEST(Versions, PreReleasesComeBeforeTheirRelease) {
  // Each version is older than the next one.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0-rc.2",
                             "1.0.0-rc.18446744073709551616",      "1.0.0-rc.x",       "1.0.0"};
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      auto newer = platform::is_newer_version(ascending[i], ascending[j]);
      ASSERT_TRUE(newer) << newer.error_text();
      EXPECT_EQ(*newer, i > j);
    }
  }
  struct Case {
    const char* a;
    const char* b;
  } same[] = {{"1.0.0+build.2", "1.0.0+build.1"}, {"1.0.0-rc.1+b", "1.0.0-rc.1"}, {"1.0.0-rc.01", "1.0.0-rc.1"},
              {"1.0-rc.1", "1.0.0-rc.1"}};
  for (const auto& c : same) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_FALSE(*platform::is_newer_version(c.a, c.b));
    EXPECT_FALSE(*platform::is_newer_version(c.b, c.a));
  }
}

}  // namespace
