// The install at exit, end to end: a copy of the probe program plays the installed executable, the stand-in
// server offers it an update, and the probe's exit step puts the package in place of its own file.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "peers/updates/server.h"
#include "peers/updates/signing.h"
#include "platform/process/process.h"
#include "base/kit/files.h"
#include "tests/file_flags.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_standin::Script;

const std::string kPackage = "#!/bin/sh\necho 'version 0.2.0 runs'\n";

struct Ran {
  int code = -1;
  std::string out, err;
};

struct InstallTest : ::testing::Test {
  void SetUp() override {
    installed = dir.path() / "bin" / "qel-orvane";
    fs::create_directories(installed.parent_path());
    fs::copy_file(QEL_INSTALL_PROBE, installed);
    ASSERT_EQ(::chmod(installed.c_str(), 0750), 0);
    original = *kit::read_file(installed);
  }

  Script offering(std::string signature) {
    return Script{update_standin::Offer{"0.2.0", kPackage, std::move(signature)}};
  }
  std::string signed_package() const { return update_standin::sign_release(keys, kPackage, "0.2.0"); }

  // Runs the installed program; for the task road, closes its standard input once `stop_when` holds.
  Ran run(std::vector<std::string> args, std::function<bool()> stop_when = nullptr) {
    auto out = proc::open_for_append(dir.path() / "out");
    auto err = proc::open_for_append(dir.path() / "err");
    fs::resize_file(dir.path() / "out", 0);
    fs::resize_file(dir.path() / "err", 0);
    std::vector<std::string> all{server.endpoint(), update_standin::public_key_config(keys)};
    all.insert(all.end(), args.begin(), args.end());
    auto child = proc::start(proc::Command{.program = installed, .args = all, .in = proc::Stdio::pipe(),
                                           .out = proc::Stdio::file(*out), .err = proc::Stdio::file(*err)});
    EXPECT_TRUE(child) << child.error_text();
    if (!child) return {};
    proc::Fd in = child->take_stdin();
    if (stop_when) {
      for (auto end = std::chrono::steady_clock::now() + 20s; !stop_when() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
      in.reset();
    }
    auto exit = child->wait(60000ms);
    Ran ran;
    if (exit && *exit) ran.code = (*exit)->code;
    ran.out = *kit::read_file(dir.path() / "out");
    ran.err = *kit::read_file(dir.path() / "err");
    return ran;
  }

  mode_t mode() const {
    struct stat info{};
    ::stat(installed.c_str(), &info);
    return info.st_mode & 07777;
  }
  std::size_t files_beside() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()));
  }

  tests::TempDir dir;
  fs::path installed;
  std::string original;
  update_standin::KeyPair keys = update_standin::make_key_pair();
  update_standin::Server server;
};

TEST_F(InstallTest, NothingOfferedLeavesTheProgramAsItIs) {
  Ran ran = run({"task"}, [&] { return server.checks() >= 2; });
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, "events 0\n");
  EXPECT_TRUE(*kit::read_file(installed) == original) << "the installed program changed";
}

TEST_F(InstallTest, TheTasksDownloadIsAnnouncedOnceAndReplacesTheExecutableAtExit) {
  server.set_script(offering(signed_package()));
  Ran ran = run({"task"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.err, "update: version 0.2.0 is ready and starts on the next launch\n");
  EXPECT_EQ(ran.out, "events 1\n");
  EXPECT_EQ(server.checks(), 1);
  EXPECT_TRUE(*kit::read_file(installed) == kPackage) << "the installed program is not the package";
  EXPECT_EQ(mode(), 0750u);
  EXPECT_EQ(files_beside(), 1u);

  // The new executable runs.
  auto out = proc::open_for_append(dir.path() / "new-out");
  auto child = proc::start(proc::Command{.program = installed, .out = proc::Stdio::file(*out)});
  ASSERT_TRUE(child) << child.error_text();
  auto exit = child->wait(20000ms);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->code, 0);
  EXPECT_EQ(*kit::read_file(dir.path() / "new-out"), "version 0.2.0 runs\n");
}

TEST_F(InstallTest, CheckingTwiceInstallsTheSecondDownload) {
  server.set_script(offering(signed_package()));
  Ran ran = run({"command", "2"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "answer ok \"0.2.0\"\nanswer ok \"0.2.0\"\nevents 2\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(server.downloads(), 2);
  EXPECT_TRUE(*kit::read_file(installed) == kPackage) << "the installed program is not the package";
  EXPECT_EQ(files_beside(), 1u);
}

TEST_F(InstallTest, AFailedDownloadLeavesTheInstallationUntouched) {
  Script bad_signature = offering(update_standin::sign_release(keys, kPackage + "tampered", "0.2.0"));
  Script other_key = offering(update_standin::sign_release(update_standin::make_key_pair(), kPackage, "0.2.0"));
  Script truncated = offering(signed_package());
  truncated.truncate_package = true;
  Script error_status = offering(signed_package());
  error_status.package_status = 500;
  // A genuine package of an older build, offered as a newer version.
  Script older_build{update_standin::Offer{"9.9.9", kPackage, update_standin::sign_release(keys, kPackage, "0.1.5")}};
  struct Case {
    const char* name;
    Script script;
    const char* line;
  } cases[] = {
      {"bad signature", bad_signature,
       "update: version 0.2.0 could not be installed: the signature does not match the package\n"},
      {"another key", other_key, "update: version 0.2.0 could not be installed: the package was signed by another key"},
      {"truncated", truncated, "update: version 0.2.0 could not be installed: transfer closed with"},
      {"error status", error_status,
       "update: version 0.2.0 could not be installed: the package download answered with status 500\n"},
      {"older build", older_build,
       "update: version 9.9.9 could not be installed: the package is not signed for version 9.9.9: its signature's "
       "trusted comment does not hold the word version:9.9.9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_script(c.script);
    int before = server.checks();
    Ran ran = run({"task"}, [&] { return server.checks() >= before + 2; });
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(ran.err.starts_with(c.line)) << ran.err;
    EXPECT_EQ(ran.err.find("could not be put in place"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "events 0\n");
    EXPECT_TRUE(*kit::read_file(installed) == original) << "the installed program changed";
    EXPECT_EQ(mode(), 0750u);
    EXPECT_EQ(files_beside(), 1u);
  }
}

// A disk that fills up part of the way while the package arrives, as the program meets it: a file-size limit of
// 4 KiB (8 blocks) stops the package's write, while the program's short output still fits. The download fails
// and leaves nothing beside the program.
TEST_F(InstallTest, ADownloadThatCannotBeWrittenLeavesTheProgram) {
  const std::string large = kPackage + "#" + std::string(64 * 1024, '-') + "\n";
  server.set_script(Script{update_standin::Offer{"0.2.0", large, update_standin::sign_release(keys, large, "0.2.0")}});
  auto out = proc::open_for_append(dir.path() / "out");
  auto err = proc::open_for_append(dir.path() / "err");
  std::vector<std::string> args{server.endpoint(), update_standin::public_key_config(keys), "command", "1"};
  auto child = proc::start(proc::Command{.program = "/bin/sh",
                                         .args = {"-c", "ulimit -f 8; exec \"$0\" \"$@\"", installed.string(),
                                                  args[0], args[1], args[2], args[3]},
                                         .out = proc::Stdio::file(*out), .err = proc::Stdio::file(*err)});
  ASSERT_TRUE(child) << child.error_text();
  auto exit = child->wait(60000ms);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->code, 0);
  std::string answered = *kit::read_file(dir.path() / "out");
  EXPECT_TRUE(answered.starts_with("answer error \"the download could not be written: File too large")) << answered;
  EXPECT_EQ(*kit::read_file(dir.path() / "err"), "");
  EXPECT_TRUE(*kit::read_file(installed) == original) << "the installed program changed";
  EXPECT_EQ(files_beside(), 1u);
}

// A program file that may not be replaced (immutable): the install at exit logs its line, the program stays, and
// the downloaded package is removed.
TEST_F(InstallTest, AnInstallThatCannotBePutInPlaceLogsItsLineAndLeavesTheProgram) {
  server.set_script(offering(signed_package()));
  tests::FileFlag immutable(installed, FS_IMMUTABLE_FL);
  if (!immutable.held()) GTEST_SKIP() << "this file system has no immutable files";
  Ran ran = run({"task"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_TRUE(ran.err.starts_with("update: version 0.2.0 is ready and starts on the next launch\n"
                                  "update: version 0.2.0 could not be put in place: "))
      << ran.err;
  EXPECT_NE(ran.err.find("Operation not permitted"), std::string::npos) << ran.err;
  EXPECT_TRUE(*kit::read_file(installed) == original) << "the installed program changed";
  EXPECT_EQ(files_beside(), 1u);
}

}  // namespace
