#include "shell/machine_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/kit/internal/random_source.h"
#include "shared/workspace/workspace.h"
#include "shell/testing/fixture.h"

namespace {

namespace fs = std::filesystem;

struct MachineEnvTest : shell::testing::ShellTest {
  fs::path dir(const std::string& name) {
    fs::path p = temp_.path() / name;
    fs::create_directories(p);
    return p;
  }
  void program(const fs::path& file, unsigned mode = 0755) {
    write(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), mode);
  }
};

TEST_F(MachineEnvTest, TheProbeFindsExecutableFilesOnlyInProbeOrder) {
  fs::path a = dir("a"), b = dir("b");
  program(a / "git");
  fs::create_directory(a / "node");          // a folder does not count
  program(a / "rg", 0644);                   // not executable
  program(b / "node");
  program(b / "real-jq");
  fs::create_symlink(b / "real-jq", b / "jq");  // a link to a program counts
  fs::create_symlink(b / "nowhere", b / "fd");  // a dangling link does not
  program(b / "curl.exe");                   // no extensions are tried
  std::vector<std::string> dirs = {a.string(), (temp_.path() / "missing").string(), b.string()};
  auto has = machine_env::probe_tools(dirs, true);
  EXPECT_EQ(has, (std::vector<std::string>{"node", "git", "jq"}));
  auto missing = machine_env::probe_tools(dirs, false);
  EXPECT_EQ(missing.size(), 32u);
  std::set<std::string> all(has.begin(), has.end());
  all.insert(missing.begin(), missing.end());
  EXPECT_EQ(all.size(), 35u);
  EXPECT_EQ(missing.front(), "bash");
  EXPECT_EQ(missing.back(), "ssh");
  EXPECT_EQ(machine_env::probe_tools({}, true), std::vector<std::string>{});
  EXPECT_EQ(machine_env::probe_tools({}, false).size(), 35u);
}

TEST_F(MachineEnvTest, AnEmptyDirectoryMeansTheCurrentFolder) {
  fs::path here = dir("here");
  program(here / "make");
  fs::path old = fs::current_path();
  fs::current_path(here);
  auto has = machine_env::probe_tools({""}, true);
  fs::current_path(old);
  EXPECT_EQ(has, std::vector<std::string>{"make"});
}

TEST_F(MachineEnvTest, TheMachineTellsTheTruthAboutThisComputer) {
  fs::path a = dir("a"), b = dir("b");
  program(a / "bash");
  program(b / "ssh");
  set_env("PATH", a.string() + ":" + a.string() + "/:" + b.string());
  set_env("HOME", "/home/someone");
  machine_env::MachineEnvironment m = machine_env::probe_machine();
  EXPECT_EQ(m.os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(m.arch, "x86_64");
#endif
  EXPECT_EQ(m.shell, "/bin/sh");
  EXPECT_EQ(m.path_separator, "/");
  EXPECT_TRUE(m.case_sensitive_paths);
  EXPECT_EQ(m.line_ending, "\n");
  EXPECT_EQ(m.home, "/home/someone");
  EXPECT_EQ(m.has, (std::vector<std::string>{"bash", "ssh"}));
  EXPECT_EQ(m.missing.size(), 33u);
  platform::Json j = m.to_json();
  EXPECT_EQ(j["has"], platform::Json({"bash", "ssh"}));
  EXPECT_EQ(j["line_ending"], "\n");
  EXPECT_EQ(j.size(), 10u);

  set_env("PATH", std::nullopt);
  EXPECT_EQ(machine_env::probe_machine().missing.size(), 35u);
}

TEST_F(MachineEnvTest, HomeComesFromHomeThenUserProfile) {
  struct Case {
    std::optional<std::string> home, profile;
    const char* expected;
  } cases[] = {
      {"/h", "/p", "/h"},
      {"", "/p", "/p"},
      {std::nullopt, "/p", "/p"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
      {"/h\xff", std::nullopt, "/h\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.profile);
    EXPECT_EQ(machine_env::home(), c.expected);
  }
}

bool is_new_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(MachineEnvTest, TheDeviceIdIsKeptInDeviceJson) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> kept;  // the answer when the file's id is used (file left as it was)
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"short id with blanks", R"({"device_id":"  abc ","other":1})", "abc"},
      {"empty id", R"({"device_id":""})", std::nullopt},
      {"blank id", R"({"device_id":" \t"})", std::nullopt},
      {"number", R"({"device_id":5})", std::nullopt},
      {"not an object", R"(["abc"])", std::nullopt},
      {"broken", R"({"device_id":"abc")", std::nullopt},
      {"not UTF-8", "{\"device_id\":\"a\xff\"}", std::nullopt},
  };
  fs::path file = data_dir_ / "device.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir_);
    if (c.file) write(file, *c.file);
    std::string id = machine_env::read_device_id(data_dir_);
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(read(file), *c.file);
    } else {
      EXPECT_TRUE(is_new_id(id)) << id;
      EXPECT_EQ(read(file), "{\"device_id\":\"" + id + "\"}");
      EXPECT_EQ(machine_env::read_device_id(data_dir_), id);
    }
  }
}

TEST_F(MachineEnvTest, AFailingRandomSourceGivesNoIdAndWritesNothing) {
  kit::internal::ScopedRandomSource broken([](void*, std::size_t, unsigned) -> ssize_t {
    errno = ENOSYS;
    return -1;
  });
  fs::remove_all(data_dir_);
  EXPECT_EQ(machine_env::read_device_id(data_dir_), "");
  EXPECT_FALSE(fs::exists(data_dir_ / "device.json"));
}

TEST_F(MachineEnvTest, WithoutAStateFolderEveryIdIsNew) {
  std::string first = machine_env::read_device_id(std::nullopt), second = machine_env::read_device_id(std::nullopt);
  EXPECT_TRUE(is_new_id(first));
  EXPECT_TRUE(is_new_id(second));
  EXPECT_NE(first, second);
}

TEST_F(MachineEnvTest, TheEnvironmentObjectCarriesWhatIsKnown) {
  write(data_dir_ / "device.json", R"({"device_id":"d1"})");
  set_env("TZ", "Europe/Berlin");
  workspace::Workspace space(data_dir_);
  space.clear_chosen_folder();
  platform::Json j = machine_env::machine_environment_json(space);
  EXPECT_EQ(j["device_id"], "d1");
  EXPECT_EQ(j["timezone"], "Europe/Berlin");
  EXPECT_FALSE(j.contains("working_folder"));
  EXPECT_EQ(j["machine"]["os"], "linux");
  space.set_chosen_folder(temp_.path());
  j = machine_env::machine_environment_json(space);
  EXPECT_EQ(j["working_folder"], temp_.path().string());
  EXPECT_EQ(json::write(j).substr(0, 20), "{\"device_id\":\"d1\",\"m");
}

}  // namespace
