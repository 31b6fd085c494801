#include "shared/update/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "peers/updates/server.h"
#include "peers/updates/signing.h"
#include "platform/backends/headless.h"
#include "base/kit/files.h"
#include "base/runtime/runtime.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Json;
using update_standin::Script;

const std::string kPackage = "#!/bin/sh\necho 'version 0.2.0 runs'\n";
constexpr const char* kReady = "update: version 0.2.0 is ready and starts on the next launch\n";


// Standard error into a file for the life of the object, readable while it is being written.
class StderrFile {
 public:
  StderrFile() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open((dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    auto t = kit::read_file(dir_.path() / "stderr");
    return t ? *t : std::string();
  }
  std::size_t count(std::string_view line) const {
    std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  tests::TempDir dir_;
  int saved_ = -1;
};

struct UpdateTest : ::testing::Test {
  void SetUp() override { build(true); }
  void TearDown() override { EXPECT_TRUE(updates->stop(5s)); }

  void build(bool with_settings) {
    platform::Context context;
    context.config.identifier = "qel-orvane";
    context.config.version = "0.1.0";
    if (with_settings) context.config.updater = {server.endpoint(), update_standin::public_key_config(keys)};
    platform::Builder builder;
    builder.plugin(std::make_shared<platform::UpdaterPlugin>(platform::UpdaterLimits{}, folder.path() / "qel-orvane"));
    auto built = builder.build(context, platform::headless::make(driver));
    ASSERT_TRUE(built) << built.error_text();
    app.emplace(*built);
    for (const char* label : {"main", "chat"}) {
      platform::WindowOptions options;
      options.label = label;
      options.url = "index.html";
      ASSERT_TRUE(app->create_window(options));
    }
    updates = std::make_shared<update::Updates>(runtime::runtime().executor());
    app->manage(updates);
  }

  Script offering(std::string package, bool signed_here = true) {
    auto signer = signed_here ? keys : update_standin::make_key_pair();
    return Script{update_standin::Offer{"0.2.0", package, update_standin::sign_release(signer, package, "0.2.0")}};
  }

  // The page command's answer.
  std::shared_ptr<platform::headless::Call> check() {
    auto call = std::make_shared<platform::headless::Call>();
    updates->start_check_for_update(*app, platform::Reply("check_for_update", [call](bool ok, const std::string& text) {
                                      call->record(ok, text);
                                    }));
    EXPECT_TRUE(wait_for([&] { return call->answered(); }));
    return call;
  }

  // Waits for `done`, running what other threads posted to the main thread (events to the pages) meanwhile.
  bool wait_for(const std::function<bool()>& done) { return driver->wait_until(done, 20s); }
  std::vector<platform::headless::Event> events(const char* label) {
    driver->pump();
    return driver->events(label);
  }

  // The names in the installation's folder, where packages are downloaded.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename().string());
    return names;
  }

  tests::TempDir folder;  // the installed executable's folder
  update_standin::KeyPair keys = update_standin::make_key_pair();
  update_standin::Server server;
  std::shared_ptr<platform::headless::Driver> driver;
  std::optional<platform::App> app;
  std::shared_ptr<update::Updates> updates;
};

TEST_F(UpdateTest, NothingOfferedLogsNothingAndAsksAgainLater) {
  runtime::ScopedTimings quick([](runtime::Timings& t) {
    t.update.first_check = 1ms;
    t.update.retry = 1ms;
  });
  StderrFile err;
  updates->start_background_check(*app);
  ASSERT_TRUE(wait_for([&] { return server.checks() >= 3; }));
  EXPECT_TRUE(updates->stop(5s));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(server.downloads(), 0);
  EXPECT_TRUE(events("main").empty());

  build(true);  // the stopped owner starts nothing more
  auto answer = check();
  EXPECT_TRUE(answer->ok()) << answer->error();
  EXPECT_EQ(answer->text(), "null");
}

TEST_F(UpdateTest, TheFirstCheckWaitsItsTime) {
  runtime::ScopedTimings slow([](runtime::Timings& t) { t.update.first_check = 1h; });
  updates->start_background_check(*app);
  EXPECT_TRUE(updates->stop(5s));  // cancelled while it waits
  EXPECT_EQ(server.checks(), 0);
}

TEST_F(UpdateTest, AnOfferIsDownloadedHeldAnnouncedOnceAndTheTaskEnds) {
  runtime::ScopedTimings quick([](runtime::Timings& t) {
    t.update.first_check = 1ms;
    t.update.retry = 1ms;
  });
  server.set_script(offering(kPackage));
  StderrFile err;
  updates->start_background_check(*app);
  ASSERT_TRUE(wait_for([&] { return updates->running() == 0; }));
  EXPECT_EQ(err.text(), kReady);
  EXPECT_EQ(server.checks(), 1);
  EXPECT_EQ(server.downloads(), 1);
  for (const char* label : {"main", "chat"}) {
    auto sent = events(label);
    ASSERT_EQ(sent.size(), 1u) << label;
    EXPECT_EQ(sent[0].event, "qel://update-ready");
    EXPECT_EQ(sent[0].payload, (Json{{"version", "0.2.0"}}));
  }
  auto held = updates->take_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->update.version, "0.2.0");
  EXPECT_EQ(*kit::read_file(held->package->path()), kPackage);
  EXPECT_EQ(updates->take_held(), std::nullopt);
}

TEST_F(UpdateTest, CheckingTwiceDownloadsTwiceAnnouncesTwiceAndHoldsTheSecond) {
  server.set_script(offering(kPackage));
  StderrFile err;
  auto first = check();
  EXPECT_EQ(first->text(), "\"0.2.0\"");
  const std::string second_package = kPackage + "# the second build\n";
  server.set_script(offering(second_package));
  auto second = check();
  EXPECT_EQ(second->text(), "\"0.2.0\"");
  EXPECT_EQ(server.downloads(), 2);
  EXPECT_EQ(events("main").size(), 2u);
  EXPECT_EQ(events("chat").size(), 2u);
  auto held = updates->take_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(*kit::read_file(held->package->path()), second_package);
  EXPECT_EQ(err.text(), "");  // the command writes no log line
  // The first package went when the second replaced it; the second goes when it is dropped uninstalled.
  EXPECT_EQ(files(), std::vector<std::string>{held->package->path().filename().string()});
  held.reset();
  EXPECT_TRUE(files().empty());
}

// A run that ended without reaching its exit (killed, crashed) left its package; the next start removes it, and
// leaves alone the package that a running program holds.
TEST_F(UpdateTest, AStartRemovesThePackagesThatEndedRunsLeft) {
  server.set_script(offering(kPackage));
  EXPECT_EQ(check()->text(), "\"0.2.0\"");
  auto running = updates;  // a run still going, holding its download
  auto held = running->take_held();
  ASSERT_TRUE(held);
  const std::string held_name = held->package->path().filename().string();
  ASSERT_TRUE(kit::write_file(folder.path() / ".qel-orvane.update-Ended1", "left by a killed run"));
  build(true);
  EXPECT_EQ(files(), std::vector<std::string>{held_name});
}

TEST_F(UpdateTest, AFailedDownloadOrCheckLogsItsLineAndKeepsTheHeldUpdate) {
  runtime::ScopedTimings quick([](runtime::Timings& t) {
    t.update.first_check = 1ms;
    t.update.retry = 1ms;
  });
  Script bad_signature = offering(kPackage);
  bad_signature.offer->signature = update_standin::sign_release(keys, kPackage + "tampered", "0.2.0");
  // A genuine older build offered as a newer version.
  Script older_build{update_standin::Offer{"9.9.9", kPackage, update_standin::sign_release(keys, kPackage, "0.1.5")}};
  // A version text that would forge a second log line.
  Script forged_line = offering(kPackage);
  forged_line.offer->version = "0.2.0-x\nupdate: version 9.9.9 is ready and starts on the next launch";
  Script truncated = offering(kPackage);
  truncated.truncate_package = true;
  Script error_status = offering(kPackage);
  error_status.package_status = 503;
  Script check_status = offering(kPackage);
  check_status.check_status = 500;
  struct Case {
    const char* name;
    Script script;
    std::string line;  // the task's log line, without the end of line
    std::string answer;  // the start of the command's error
  } cases[] = {
      {"bad signature", bad_signature,
       "update: version 0.2.0 could not be installed: the signature does not match the package",
       "the signature does not match the package"},
      {"another key", offering(kPackage, false),
       "update: version 0.2.0 could not be installed: the package was signed by another key",
       "the package was signed by another key"},
      {"truncated", truncated, "update: version 0.2.0 could not be installed: transfer closed with", "transfer closed"},
      {"error status", error_status,
       "update: version 0.2.0 could not be installed: the package download answered with status 503",
       "the package download answered with status 503"},
      {"check status", check_status,
       "update: could not ask about a new version: the update server answered with status 500",
       "the update server answered with status 500"},
      {"older build", older_build,
       "update: version 9.9.9 could not be installed: the package is not signed for version 9.9.9: its signature's "
       "trusted comment does not hold the word version:9.9.9\n",
       "the package is not signed for version 9.9.9"},
      {"forged line", forged_line,
       "update: could not ask about a new version: the update server's answer does not read: the offered version "
       "is not a version text like 1.2.3 or 1.2.3-rc.1\n",
       "the update server's answer does not read: the offered version is not a version text"},
  };
  const fs::path earlier_file = folder.path() / ".qel-orvane.update-earlier";
  ASSERT_TRUE(kit::write_file(earlier_file, "earlier package"));
  const update::HeldUpdate earlier{{"0.1.5", "http://127.0.0.1/packages/0.1.5", "sig"},
                                   std::make_shared<const platform::PackageFile>(earlier_file)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(true);
    server.set_script(c.script);
    updates->hold(earlier);
    {
      StderrFile err;
      int before = server.checks();
      updates->start_background_check(*app);
      // A later attempt starts only after the first one's line was written.
      ASSERT_TRUE(wait_for([&] { return server.checks() >= before + 2; }));
      EXPECT_TRUE(updates->stop(5s));
      EXPECT_TRUE(err.text().starts_with(c.line)) << err.text();
      EXPECT_GE(err.count(c.line), 1u);
      EXPECT_EQ(err.count("9.9.9 is ready"), 0u) << err.text();
    }
    EXPECT_TRUE(events("main").empty());
    build(true);
    updates->hold(earlier);
    auto command = check();
    ASSERT_FALSE(command->ok());
    EXPECT_TRUE(command->error().starts_with(c.answer)) << command->error();
    EXPECT_EQ(updates->take_held(), earlier);
    // Nothing of the failed downloads stays beside the executable.
    EXPECT_EQ(files(), std::vector<std::string>{earlier_file.filename().string()});
  }
}

// What the update server sends reaches log lines inside error texts (here the reader's, naming a repeated key);
// none of it can forge a line of its own or steer the terminal.
TEST_F(UpdateTest, AnAnswerCannotForgeALogLine) {
  runtime::ScopedTimings quick([](runtime::Timings& t) {
    t.update.first_check = 1ms;
    t.update.retry = 1ms;
  });
  const std::string forged = R"(x\nupdate: version 9.9.9 is ready and starts on the next launch\r\u001b[2K)";
  Script repeated_key = offering(kPackage);
  repeated_key.check_extra = "\"" + forged + "\":1,\"" + forged + "\":2";
  server.set_script(repeated_key);
  StderrFile err;
  updates->start_background_check(*app);
  ASSERT_TRUE(wait_for([&] { return server.checks() >= 2; }));
  EXPECT_TRUE(updates->stop(5s));
  const std::string text = err.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << text;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_TRUE(text.substr(start).starts_with("update: could not ask about a new version: the update server's "
                                               "answer does not read: "))
        << text.substr(start, end - start);
}

TEST_F(UpdateTest, ABuildWithoutUpdateSettingsLogsItsLineEachAttempt) {
  build(false);
  runtime::ScopedTimings quick([](runtime::Timings& t) {
    t.update.first_check = 1ms;
    t.update.retry = 1ms;
  });
  const std::string line = "update: no updater on this build: this build has no update settings\n";
  StderrFile err;
  updates->start_background_check(*app);
  ASSERT_TRUE(wait_for([&] { return err.count(line) >= 2; }));
  EXPECT_TRUE(updates->stop(5s));
  EXPECT_TRUE(err.text().starts_with(line));
  build(false);
  auto answer = check();
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), "this build has no update settings");
  EXPECT_EQ(server.checks(), 0);
}

}  // namespace
