#include "shared/tools/terminal/internal/script.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace terminal {
namespace {
namespace fs = std::filesystem;

struct Ran {
  int exit_code = -1;
  std::string output;
};

// Runs the shell with `arguments` and gives its exit code and standard output.
Ran run(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) ran.output.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string contents_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ShellLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-script-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ShellLine, CommandKeepsLeadingBlanksAndLosesTrailingOnes) {
  const auto args = shell_arguments("/w", "  ls -l \t\n", "/f.cwd");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "/bin/sh");
  EXPECT_EQ(args[1], "-c");
  EXPECT_EQ(args[3], "sh");
  EXPECT_EQ(args[4], "/w");
  EXPECT_EQ(args[5], "  ls -l");
  EXPECT_EQ(args[6], "/f.cwd");
}

TEST_F(ShellLine, FolderNamesStayNames) {
  const char* names[] = {"$(touch pwned)", "`touch pwned`", "a\"; touch pwned; \"", "it's here", "-n", "new\nline"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = root_ / name;
    fs::create_directory(folder);
    const fs::path file = root_ / "f.cwd";
    const Ran ran = run(shell_arguments(folder.native(), "pwd", file.native()));
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.output, folder.native() + "\n");
    EXPECT_EQ(contents_of(file), folder.native() + "\n");
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
  }
}

TEST_F(ShellLine, ExitCodeIsTheCommandsOwn) {
  struct Case {
    const char* command;
    int exit_code;
  } cases[] = {
      {"true", 0}, {"false", 1}, {"exit 7", 7}, {"sh -c 'exit 3'", 3}, {"true; false", 1},
      {"false; true", 0}, {"cd /nonexistent-folder-for-test", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path file = root_ / "f.cwd";
    EXPECT_EQ(run(shell_arguments(root_.native(), c.command, file.native())).exit_code, c.exit_code);
  }
}

TEST_F(ShellLine, FolderFileFollowsTheCommandsCd) {
  fs::create_directory(root_ / "sub dir");
  struct Case {
    const char* command;
    fs::path ends_in;
  } cases[] = {
      {"cd 'sub dir'", root_ / "sub dir"},
      {"set -- a b c; cd 'sub dir'; echo \"$#\"", root_ / "sub dir"},
      {"cd 'sub dir' # a comment", root_ / "sub dir"},
      {"cd 'sub dir'; false", root_ / "sub dir"},
      {"echo no cd", root_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path file = root_ / "f.cwd";
    run(shell_arguments(root_.native(), c.command, file.native()));
    EXPECT_EQ(contents_of(file), c.ends_in.native() + "\n");
  }
}

TEST_F(ShellLine, CommandStartsWithoutPositionalParameters) {
  const Ran ran = run(shell_arguments(root_.native(), "echo \"$#:$1\"", ""));
  EXPECT_EQ(ran.output, "0:\n");
  EXPECT_EQ(ran.exit_code, 0);
}

}  // namespace
}  // namespace terminal
