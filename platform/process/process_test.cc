#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/internal/procfs.h"
#include "tests/temp_dir.h"

namespace proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kHelper = QEL_PROCESS_TEST_HELPER;

// Polls `done` every 5 ms for up to 5 s.
template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Reads `fd` to its end.
std::string read_all(const Fd& fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Reads `count` pids, one per line, from `fd`.
std::vector<pid_t> read_pids(const Fd& fd, size_t count) {
  std::string text;
  std::vector<pid_t> pids;
  char c;
  while (pids.size() < count && ::read(fd.get(), &c, 1) == 1) {
    if (c != '\n') {
      text += c;
    } else {
      pids.push_back(std::stoi(text));
      text.clear();
    }
  }
  return pids;
}

bool all_gone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) {
    if (is_alive(p)) return false;
  }
  return true;
}

Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

using tests::TempDir;

TEST(Start, StandardStreams) {
  struct Case {
    const char* name;
    const char* script;
    Stdio in, out, err;
    const char* input;  // written to standard input when it is a pipe
    const char* want_out;
    const char* want_err;
  } cases[] = {
      {"null input reads as empty", "cat; echo done", Stdio::null(), Stdio::pipe(), Stdio::null(), "", "done\n", ""},
      {"three pipes", "cat; echo e >&2", Stdio::pipe(), Stdio::pipe(), Stdio::pipe(), "typed\n", "typed\n", "e\n"},
      {"output to null", "echo hidden; echo shown >&2", Stdio::null(), Stdio::null(), Stdio::pipe(), "", "",
       "shown\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = shell(c.script);
    cmd.in = c.in;
    cmd.out = c.out;
    cmd.err = c.err;
    auto child = start(cmd);
    ASSERT_TRUE(child) << child.error_text();
    Fd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
    EXPECT_EQ(bool(in), c.in.kind() == Stdio::Kind::pipe);
    EXPECT_EQ(bool(out), c.out.kind() == Stdio::Kind::pipe);
    EXPECT_EQ(bool(err), c.err.kind() == Stdio::Kind::pipe);
    if (in) {
      std::string_view text = c.input;
      ASSERT_EQ(::write(in.get(), text.data(), text.size()), ssize_t(text.size()));
      in.reset();
    }
    if (out) {
      EXPECT_EQ(read_all(out), c.want_out);
    }
    if (err) {
      EXPECT_EQ(read_all(err), c.want_err);
    }
    auto exit = child->wait();
    ASSERT_TRUE(exit && *exit);
    EXPECT_EQ((*exit)->code, 0);
  }
}

TEST(Start, AppendsToAFile) {
  TempDir dir;
  fs::path log = dir.path() / "run.log";
  std::ofstream(log) << "old\n";
  auto fd = open_for_append(log);
  ASSERT_TRUE(fd) << fd.error_text();
  auto second = fd->duplicate();
  ASSERT_TRUE(second) << second.error_text();
  for (int round = 0; round < 2; ++round) {
    Command cmd = shell("echo out; echo err >&2");
    cmd.out = Stdio::file(*fd);
    cmd.err = Stdio::file(*second);
    auto child = start(cmd);
    ASSERT_TRUE(child) << child.error_text();
    ASSERT_TRUE(child->wait());
  }
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), "old\nout\nerr\nout\nerr\n");
}

TEST(Start, BothStreamsIntoOnePipe) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error_text();
  Command cmd = shell("echo out; echo err >&2; echo out again");
  cmd.out = Stdio::file(pipe->write);
  cmd.err = Stdio::file(pipe->write);
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  pipe->write.reset();  // the reader sees the end once the child's copies are gone
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(text, "out\nerr\nout again\n");
  ASSERT_TRUE(child->wait());
}

TEST(Start, OpenForAppendReportsTheSystemError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto fd = open_for_append(dir.path() / "file" / "log");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error_text(), "Not a directory (os error 20)");
}

TEST(Start, EnvironmentAndFolder) {
  TempDir dir;
  ::setenv("QEL_PROC_TEST_KEEP", "kept", 1);
  ::setenv("QEL_PROC_TEST_SET", "old", 1);
  Command cmd = shell(
      "printf '%s|%s|%s|%s|' \"$QEL_PROC_TEST_KEEP\" \"$QEL_PROC_TEST_SET\" \"$QEL_PROC_TEST_NEW\" \"$(pwd -P)\";"
      "env | grep -c '^QEL_PROC_TEST_SET='");
  cmd.env = {{"QEL_PROC_TEST_SET", "new"}, {"QEL_PROC_TEST_NEW", "a b"}};
  cmd.folder = dir.path();
  cmd.out = Stdio::pipe();
  auto child = start(cmd);
  ::unsetenv("QEL_PROC_TEST_KEEP");
  ::unsetenv("QEL_PROC_TEST_SET");
  ASSERT_TRUE(child) << child.error_text();
  EXPECT_EQ(read_all(child->take_stdout()), "kept|new|a b|" + fs::canonical(dir.path()).string() + "|1\n");
}

TEST(Start, OwnSessionAndGroup) {
  Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  auto stat = internal::read_stat(child->pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->sid, child->pid());
  EXPECT_EQ(stat->pgid, child->pid());
  EXPECT_NE(stat->sid, ::getsid(0));
  child->signal(Ending::force);
}

TEST(Start, Failures) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
    fs::path folder;
    std::string want;
  } cases[] = {
      {"missing program", dir.path() / "nothing", {}, {}, "No such file or directory (os error 2)"},
      {"missing folder", "/bin/true", {}, dir.path() / "nowhere", "No such file or directory (os error 2)"},
      {"a folder as program", dir.path(), {}, {}, "Permission denied (os error 13)"},
      {"NUL in an argument", "/bin/true", {std::string("a\0b", 3)}, {}, "Invalid argument (os error 22)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    cmd.program = c.program;
    cmd.args = c.args;
    cmd.folder = c.folder;
    auto child = start(cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error_text(), c.want);
  }
}

TEST(Start, OnlyTheStandardStreamsAreInherited) {
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(stray, 3);
  struct Case {
    int fd;
    int want_code;
  } cases[] = {{1, 0}, {stray, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.fd);
    Command cmd = shell("test -e /proc/self/fd/" + std::to_string(c.fd));
    cmd.out = Stdio::pipe();
    auto child = start(cmd);
    ASSERT_TRUE(child) << child.error_text();
    auto exit = child->wait();
    ASSERT_TRUE(exit && *exit);
    EXPECT_EQ((*exit)->code, c.want_code);
  }
  ::close(stray);
}

TEST(Start, SignalDispositionsAndMaskAreReset) {
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  auto child = start(cmd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(child) << child.error_text();
  std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
  std::string line, ignored, blocked;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = line;
    if (line.rfind("SigBlk:", 0) == 0) blocked = line;
  }
  EXPECT_EQ(ignored, "SigIgn:\t0000000000000000");
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  child->signal(Ending::force);
}

TEST(Child, ExitStatus) {
  struct Case {
    const char* script;
    int code;
    int signal;
  } cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -9 $$", 137, 9}, {"kill -TERM $$", 143, 15}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = start(shell(c.script));
    ASSERT_TRUE(child) << child.error_text();
    auto exit = child->wait();
    ASSERT_TRUE(exit && *exit) << exit.error_text();
    EXPECT_EQ((*exit)->code, c.code);
    EXPECT_EQ((*exit)->signal, c.signal);
    auto again = child->try_wait();  // an exit seen once is answered again
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, c.code);
  }
}

TEST(Child, WaitsWithoutAndWithLimits) {
  Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  auto now = child->try_wait();
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
  auto limited = child->wait(20ms);
  ASSERT_TRUE(limited);
  EXPECT_FALSE(*limited);
  pollfd p{child->exit_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_TRUE(is_alive(child->pid()));
  child->signal(Ending::ask);
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  auto exit = child->wait(5s);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->signal, SIGTERM);
  EXPECT_FALSE(is_alive(child->pid()));  // a zombie until the Child goes: not alive
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
}

TEST(Child, DroppedChildIsReapedButNotEnded) {
  pid_t quick, slow;
  {
    auto child = start(shell("exit 0"));
    ASSERT_TRUE(child);
    quick = child->pid();
    Command cmd;
    cmd.program = "/bin/sleep";
    cmd.args = {"30"};
    auto sleeper = start(cmd);
    ASSERT_TRUE(sleeper);
    slow = sleeper->pid();
  }
  fs::path quick_dir = "/proc/" + std::to_string(quick), slow_dir = "/proc/" + std::to_string(slow);
  EXPECT_TRUE(eventually([&] { return !fs::exists(quick_dir); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(is_alive(slow));
  ::kill(slow, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !fs::exists(slow_dir); }));
}

// Started to be reaped at its exit, a held child leaves no zombie; its exit stays known, and its job still ends
// what it left running in its group.
TEST(Child, ReapedAtItsExitWhileHeld) {
  Command cmd = shell("sleep 30 >/dev/null & echo $!; exit 4");
  cmd.out = Stdio::pipe();
  cmd.reap_at_exit = true;
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  Job job(*child);
  pid_t left_behind = 0;
  std::istringstream(read_all(child->take_stdout())) >> left_behind;
  ASSERT_GT(left_behind, 0);
  const fs::path leader_dir = "/proc/" + std::to_string(child->pid());
  EXPECT_TRUE(eventually([&] { return !fs::exists(leader_dir); }));
  for (int look = 0; look < 2; ++look) {
    auto exit = look == 0 ? child->try_wait() : child->wait(5s);
    ASSERT_TRUE(exit && *exit) << exit.error_text();
    EXPECT_EQ((*exit)->code, 4);
  }
  EXPECT_TRUE(is_alive(left_behind));
  job.close();
  EXPECT_TRUE(eventually([&] { return !is_alive(left_behind); }));
}

TEST(Limits, DataLimitMakesABigAllocationFail) {
  const std::string big = std::to_string(256u << 20), helper = kHelper.string();
  struct Case {
    const char* name;
    Command command;
    std::optional<std::uint64_t> data_bytes;
    int want_code;
  } cases[] = {
      {"no limit", Command{.program = kHelper, .args = {"alloc", big}}, std::nullopt, 0},
      {"limited", Command{.program = kHelper, .args = {"alloc", big}}, 64u << 20, 3},
      {"limit inherited by a grandchild", shell("'" + helper + "' alloc " + big + "; exit $?"), 64u << 20, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.command.limits.data_bytes = c.data_bytes;
    auto child = start(c.command);
    ASSERT_TRUE(child) << child.error_text();
    auto exit = child->wait(5s);
    ASSERT_TRUE(exit && *exit);
    EXPECT_EQ((*exit)->code, c.want_code);
  }
}

TEST(Limits, AreSetBeforeTheProgramRuns) {
  Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  cmd.limits = {.data_bytes = 1u << 30, .cpu_seconds = 600};
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  std::ifstream limits("/proc/" + std::to_string(child->pid()) + "/limits");
  std::string line, data, cpu;
  while (std::getline(limits, line)) {
    std::istringstream words(line);
    std::string w, all;
    while (words >> w) all += (all.empty() ? "" : " ") + w;
    if (all.rfind("Max data size", 0) == 0) data = all;
    if (all.rfind("Max cpu time", 0) == 0) cpu = all;
  }
  EXPECT_EQ(data, "Max data size 1073741824 1073741824 bytes");
  EXPECT_EQ(cpu, "Max cpu time 600 600 seconds");
  child->signal(Ending::force);
}

TEST(Procfs, ParsesStatusLines) {
  struct Case {
    const char* text;
    std::optional<internal::Stat> want;
  } cases[] = {
      {"42 (sleep) S 7 42 40 0 -1", internal::Stat{42, 'S', 7, 42, 40}},
      {"43 (a) b (c) Z 1 2 3 0", internal::Stat{43, 'Z', 1, 2, 3}},
      {"45 (sh) S 9 45 45 0 -1 4194560 101 0 0 0 1 0 0 0 20 0 1 0 8812345 2498560 216",
       internal::Stat{45, 'S', 9, 45, 45, 8812345}},
      {"44 (x y) T 5 6", std::nullopt},
      {"(x) S 1 2 3", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = internal::parse_stat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid);
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->ppid, c.want->ppid);
    EXPECT_EQ(got->pgid, c.want->pgid);
    EXPECT_EQ(got->sid, c.want->sid);
    EXPECT_EQ(got->start, c.want->start);
  }
}

// A process is known again by its id and start time alone: one whose parent ended, or that moved to a group or
// session of its own, is still the process that was found, and one with another start time holds a reused id.
TEST(Procfs, KnowsAProcessAgainByItsStartTime) {
  const internal::Stat seen{45, 'S', 9, 45, 45, 8812345};
  struct Case {
    const char* name;
    internal::Stat now;
    bool same;
  } cases[] = {
      {"unchanged", seen, true},
      {"its parent ended", internal::Stat{45, 'S', 1, 45, 45, 8812345}, true},
      {"its own group and session", internal::Stat{45, 'S', 9, 46, 47, 8812345}, true},
      {"the id reused", internal::Stat{45, 'S', 9, 45, 45, 8812999}, false},
      {"another id", internal::Stat{46, 'S', 9, 45, 45, 8812345}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::same_process(seen, c.now), c.same);
  }
}

TEST(IsAlive, Cases) {
  EXPECT_TRUE(is_alive(::getpid()));
  EXPECT_FALSE(is_alive(0));
  EXPECT_FALSE(is_alive(-1));
  EXPECT_FALSE(is_alive(0x7ffffff0));
}

TEST(IsProgram, ComparesTheExecutable) {
  TempDir dir;
  fs::create_symlink("/bin/sleep", dir.path() / "link");
  Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  EXPECT_TRUE(is_program(child->pid(), "/bin/sleep"));
  EXPECT_TRUE(is_program(child->pid(), dir.path() / "link"));
  EXPECT_FALSE(is_program(child->pid(), "/bin/sh"));
  EXPECT_FALSE(is_program(child->pid(), dir.path() / "nothing"));
  EXPECT_FALSE(is_program(0x7ffffff0, "/bin/sleep"));
  child->signal(Ending::force);
}

// The start mark stays with a process through the program it hands over to, and no other process has it.
TEST(StartMark, NamesOneProcessThroughItsPrograms) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "read line; exec /bin/sleep 30"};
  cmd.in = Stdio::pipe();
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  auto before = start_mark(child->pid());
  ASSERT_TRUE(before);
  EXPECT_NE(before, start_mark(::getpid()));
  Fd in = child->take_stdin();
  ASSERT_EQ(::write(in.get(), "go\n", 3), 3);
  ASSERT_TRUE(eventually([&] { return is_program(child->pid(), "/bin/sleep"); }));
  EXPECT_EQ(start_mark(child->pid()), before);
  child->signal(Ending::force);
  EXPECT_EQ(start_mark(0x7ffffff0), std::nullopt);
}

// Starts the helper's tree: the root, A (own group), A1 (A's child) and B (own session).
std::vector<pid_t> start_tree(Child& child) {
  Command cmd;
  cmd.program = kHelper;
  cmd.args = {"tree"};
  cmd.out = Stdio::pipe();
  auto started = start(cmd);
  if (!started) {
    ADD_FAILURE() << started.error_text();
    return {};
  }
  child = std::move(*started);
  auto pids = read_pids(child.take_stdout(), 4);
  EXPECT_EQ(pids.size(), 4u);
  return pids;
}

TEST(EndTree, EndsTheWholeTree) {
  struct Case {
    const char* name;
    bool through_child;
    Ending how;
  } cases[] = {
      {"by pid, forced", false, Ending::force},
      {"by pid, asked", false, Ending::ask},
      {"through the child, forced", true, Ending::force},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child;
    auto pids = start_tree(child);
    ASSERT_EQ(pids.size(), 4u);
    int left_group = 0, left_session = 0;
    for (pid_t p : pids) {
      auto s = internal::read_stat(p);
      ASSERT_TRUE(s);
      left_group += s->pgid != pids[0];
      left_session += s->sid != pids[0];
    }
    EXPECT_EQ(left_group, 3);    // A, A1 and B
    EXPECT_EQ(left_session, 1);  // B
    if (c.through_child) {
      child.end_tree(c.how);
    } else {
      auto ended = end_tree(child.pid(), kHelper, c.how);
      EXPECT_TRUE(ended) << ended.error_text();
    }
    EXPECT_TRUE(eventually([&] { return all_gone(pids); }));
  }
}

TEST(EndTree, LeavesAnotherProgramAlone) {
  Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error_text();
  for (const fs::path& other : {kHelper, fs::path("/bin/sh"), fs::path("/nonexistent")}) {
    SCOPED_TRACE(other);
    auto ended = end_tree(child->pid(), other);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error_text(), "process " + std::to_string(child->pid()) + " is not " + other.string());
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(is_alive(child->pid()));
  EXPECT_TRUE(end_tree(child->pid(), "/bin/sleep"));
  auto exit = child->wait(5s);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->signal, SIGKILL);
}

TEST(EndTree, RefusesIdsThatAreNotOneOtherProcess) {
  for (pid_t pid : {-1, 0, 1, ::getpid()}) {
    SCOPED_TRACE(pid);
    auto ended = end_tree(pid, "/proc/self/exe");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error_text(), std::to_string(pid) + " is not a process that can be ended");
  }
  auto gone = end_tree(0x7ffffff0, "/bin/sleep");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error_text(), "there is no process " + std::to_string(0x7ffffff0));
}

// Starts the helper's orphans: A (own group) with its child A1, and C; the root exits at once.
std::vector<pid_t> start_orphans(Child& child, Stdio out = Stdio::pipe()) {
  Command cmd;
  cmd.program = kHelper;
  cmd.args = {"orphans"};
  cmd.out = out;
  auto started = start(cmd);
  if (!started) {
    ADD_FAILURE() << started.error_text();
    return {};
  }
  child = std::move(*started);
  if (out.kind() != Stdio::Kind::pipe) return {};
  auto pids = read_pids(child.take_stdout(), 3);
  EXPECT_EQ(pids.size(), 3u);
  return pids;
}

TEST(Job, ClosingEndsItsProcesses) {
  enum class Way { close, drop, replace };
  for (Way way : {Way::close, Way::drop, Way::replace}) {
    SCOPED_TRACE(static_cast<int>(way));
    Child child;
    auto pids = start_orphans(child);
    ASSERT_EQ(pids.size(), 3u);
    auto exit = child.wait(5s);  // the root has ended; its children live on in the job
    ASSERT_TRUE(exit && *exit);
    std::optional<Job> job;
    job.emplace(child);
    EXPECT_TRUE(job->is_open());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(all_gone(pids));
    for (pid_t p : pids) EXPECT_TRUE(is_alive(p)) << p;
    switch (way) {
      case Way::close:
        job->close();
        EXPECT_FALSE(job->is_open());
        break;
      case Way::drop:
        job.reset();
        break;
      case Way::replace:
        *job = Job();
        break;
    }
    EXPECT_TRUE(eventually([&] { return all_gone(pids); }));
  }
}

TEST(Job, EmptyJobDoesNothing) {
  Job job{Child()};
  EXPECT_FALSE(job.is_open());
  job.close();
}

size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// Holds the job the death test leaves open, so that the leak checker sees it as reachable.
Job* volatile open_job = nullptr;

TEST(JobDeathTest, OpenJobsEndWhenTheProgramExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process: the file is named once, by the first.
  ::setenv("QEL_PROC_TEST_PIDS", (fs::temp_directory_path() / ("qel-proc-pids-" + std::to_string(::getpid()))).c_str(),
           0);
  const fs::path pid_file = ::getenv("QEL_PROC_TEST_PIDS");
  EXPECT_EXIT(
      {
        auto fd = open_for_append(pid_file);
        if (!fd) std::_Exit(2);
        Child child;
        start_orphans(child, Stdio::file(*fd));
        if (!child.wait(5s)) std::_Exit(3);
        open_job = new Job(child);  // left open on purpose
        if (!eventually([&] { return line_count(pid_file) == 3; })) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(pid_file);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  fs::remove(pid_file);
  ::unsetenv("QEL_PROC_TEST_PIDS");
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(eventually([&] { return all_gone(pids); }));
}


// The processes of this program's session `sid` other than `except`.
std::vector<pid_t> in_session(pid_t sid, pid_t except) {
  std::vector<pid_t> found;
  for (const internal::Stat& s : internal::read_all()) {
    if (s.sid == sid && s.pid != except && !internal::is_dead(s.state)) found.push_back(s.pid);
  }
  return found;
}

// Held, the child's session keeps its guard beside it; let go after its exit, the guard goes quietly and the
// processes the child left behind in its group keep running.
TEST(Start, AGuardStaysWhileHeldAndGoesQuietlyWhenLetGo) {
  pid_t leader = 0, left_behind = 0;
  {
    Command cmd = shell("sleep 30 >/dev/null & echo $!");
    cmd.out = Stdio::pipe();
    auto child = start(cmd);
    ASSERT_TRUE(child) << child.error_text();
    leader = child->pid();
    std::istringstream(read_all(child->take_stdout())) >> left_behind;
    ASSERT_GT(left_behind, 0);
    ASSERT_TRUE(child->wait(5s));
    auto others = in_session(leader, left_behind);
    ASSERT_EQ(others.size(), 1u);  // the guard; the leader has exited
    auto args = command_line(others[0]);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->back(), "job-guard");
  }
  EXPECT_TRUE(eventually([&] { return in_session(leader, left_behind).empty(); }));
  EXPECT_TRUE(is_alive(left_behind));
  ::kill(left_behind, SIGKILL);
}

// Whenever this program ends, however it ends, the process groups of the children it started and still runs or
// holds end with it: jobs, held children and dropped ones, started from any thread.
TEST(JobDeathTest, ChildrenEndWhenTheProgramEndsWithoutItsExitSteps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Hold { job, child, dropped };
  struct Case {
    const char* name;
    Hold hold;
    bool from_ended_thread;
    bool killed;  // SIGKILL; else _exit, which runs no exit handler
  } cases[] = {
      {"a job, killed", Hold::job, false, true},
      {"a held child started by a thread that has ended, killed", Hold::child, true, true},
      {"a dropped child, ended without exit handlers", Hold::dropped, false, false},
      {"a job, ended without exit handlers", Hold::job, false, false},
  };
  // The death test runs this body again in a new process: the files are named once, by the first.
  ::setenv("QEL_PROC_TEST_GUARD", (fs::temp_directory_path() / ("qel-proc-guard-" + std::to_string(::getpid()))).c_str(),
           0);
  const std::string base = ::getenv("QEL_PROC_TEST_GUARD");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = base + "-" + std::to_string(index++);
    auto body = [&] {
      auto fd = open_for_append(pid_file);
      if (!fd) std::_Exit(2);
      // The shell and a process it leaves in its group, each printing its pid.
      Command cmd = shell("sleep 300 & echo $!; echo $$; wait");
      cmd.out = Stdio::file(*fd);
      std::optional<Child> child;
      std::optional<Job> job;
      auto begin = [&] {
        auto started = start(cmd);
        if (!started) std::_Exit(3);
        if (c.hold == Hold::job) job.emplace(*started);
        if (c.hold != Hold::dropped) child = std::move(*started);
      };
      if (c.from_ended_thread) {
        std::thread(begin).join();
      } else {
        begin();
      }
      if (!eventually([&] { return line_count(pid_file) == 2; })) std::_Exit(4);
      // Left to the kernel on purpose: the leak checker sees them as reachable.
      static std::optional<Child>* kept_child = &child;
      static std::optional<Job>* kept_job = &job;
      (void)kept_child;
      (void)kept_job;
      if (c.killed) ::raise(SIGKILL);
      ::_exit(0);
    };
    if (c.killed) {
      EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGKILL), "");
    } else {
      EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
    }
  }
  // Checked only once every case has run: a death test's process runs the loop again up to its own case.
  index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = base + "-" + std::to_string(index++);
    std::ifstream in(pid_file);
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    fs::remove(pid_file);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(eventually([&] { return all_gone(pids) && in_session(pids[1], 0).empty(); }));
    for (pid_t p : pids) ::kill(p, SIGKILL);  // whatever a failure left behind
  }
  ::unsetenv("QEL_PROC_TEST_GUARD");
}

// ---- this program as the parent of orphans, and process ids given again ----

// The exit code of a wait status, 128 + the signal for a process a signal ended.
int code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for this program's child `pid`; its exit code.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return code_of(status);
}

// Makes the next process this namespace starts get `pid` (when it is free).
bool set_next_pid(pid_t pid) {
  Fd file(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  const std::string text = std::to_string(pid - 1);
  return file && ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Runs `body` in a new process-id namespace with a /proc of its own, and ends this process with body's exit code.
// With `as_init` the body is process 1 there; else process 1 only reaps every process it is given until the body,
// its one child, has ended, as an init does. Call it from a death test's own process before that starts threads.
[[noreturn]] void exit_from_new_pid_namespace(bool as_init, const std::function<int()>& body) {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) < 0) ::_exit(90);
  pid_t init = ::fork();
  if (init == 0) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
      ::_exit(91);
    }
    if (as_init) ::_exit(body());
    pid_t runner = ::fork();
    if (runner == 0) ::_exit(body());
    for (;;) {
      int status = 0;
      pid_t reaped = ::waitpid(-1, &status, 0);
      if (reaped == runner) ::_exit(code_of(status));
      if (reaped < 0 && errno != EINTR) ::_exit(92);
    }
  }
  ::_exit(init < 0 ? 93 : wait_for(init));
}

// Why this test process cannot make a process-id namespace with its own /proc and choose the next process id
// there (that takes CAP_SYS_ADMIN); none when it can.
std::optional<std::string> why_no_pid_namespace() {
  const std::function<int()> choose_an_id = [] { return set_next_pid(100) ? 0 : 94; };  // made before the fork
  pid_t probe = ::fork();
  if (probe == 0) exit_from_new_pid_namespace(true, choose_an_id);
  switch (wait_for(probe)) {
    case 0:
      return std::nullopt;
    case 90:
      return "a new process-id namespace cannot be made here (it takes CAP_SYS_ADMIN)";
    case 91:
      return "/proc cannot be mounted in a new process-id namespace here";
    case 94:
      return "/proc/sys/kernel/ns_last_pid cannot be written here (it takes CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE)";
    default:
      return "a new process-id namespace cannot be made here";
  }
}

// What a scenario that runs in a process of its own found wrong, written to standard error; its exit code is the
// count of such findings, up to 100.
struct Findings {
  int count = 0;
  void check(bool ok, const std::string& what) {
    if (ok) return;
    ++count;
    std::cerr << "failed: " << what << std::endl;
  }
  int code() const { return std::min(count, 100); }
};

// The state letter and the pending signals of `pid` (/proc/<pid>/status); an empty state when there is none.
struct ProcessStatus {
  std::string state, pending, shared_pending;
};
ProcessStatus status_of(pid_t pid) {
  ProcessStatus found;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, value;
    words >> name >> value;
    if (name == "State:") found.state = value;
    if (name == "SigPnd:") found.pending = value;
    if (name == "ShdPnd:") found.shared_pending = value;
  }
  return found;
}

// Asleep, as a process that waits is, with no signal on its way.
bool asleep_and_untouched(pid_t pid) {
  ProcessStatus s = status_of(pid);
  return s.state == "S" && s.pending == "0000000000000000" && s.shared_pending == "0000000000000000";
}

// Whether any process is `pid`, or has it as its group or session id.
bool id_in_use(pid_t pid) {
  for (const internal::Stat& s : internal::read_all()) {
    if (s.pid == pid || s.pgid == pid || s.sid == pid) return true;
  }
  return false;
}

// A terminal command that ends its own group, guard included, is reaped at its exit; its id is then given to
// another process, a shell with a child of its own. Ending the job or the command's tree afterwards must leave
// both alone: they are not the command's.
int end_after_the_leader_id_is_reused() {
  Findings findings;
  struct Case {
    const char* name;
    std::function<void(Child&, Job&)> end;
  } cases[] = {
      {"the job closed", [](Child&, Job& job) { job.close(); }},
      {"the job dropped", [](Child&, Job& job) { job = Job(); }},
      {"the tree ended by force", [](Child& child, Job&) { child.end_tree(Ending::force); }},
      {"the tree asked to end", [](Child& child, Job&) { child.end_tree(Ending::ask); }},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    Command cmd = shell("kill -KILL 0");
    cmd.reap_at_exit = true;
    auto child = start(cmd);
    if (!child) {
      findings.check(false, name + ": start: " + child.error_text());
      continue;
    }
    Job job(*child);
    const pid_t leader = child->pid();
    auto exit = child->wait(5s);
    findings.check(exit && *exit && (*exit)->signal == SIGKILL, name + ": the command ended its own group");
    // Reaped by this program, its guard by process 1: then the id is free to be given again.
    if (!eventually([&] { return !id_in_use(leader); })) {
      findings.check(false, name + ": the id " + std::to_string(leader) + " stays in use");
      continue;
    }
    auto pipe = make_pipe();
    if (!pipe || !set_next_pid(leader)) {
      findings.check(false, name + ": the next process id cannot be set");
      continue;
    }
    pid_t innocent = ::fork();
    if (innocent == 0) {
      ::dup2(pipe->write.get(), 1);
      ::execl("/bin/sh", "sh", "-c", "sleep 30 & echo $!; wait", nullptr);
      ::_exit(127);
    }
    pipe->write.reset();
    findings.check(innocent == leader, name + ": the id was given to the new process");
    auto pids = read_pids(pipe->read, 1);
    const pid_t its_child = pids.empty() ? 0 : pids[0];
    findings.check(its_child > 0, name + ": the new process told its child's id");
    findings.check(eventually([&] {
                     return is_program(its_child, "/bin/sleep") && asleep_and_untouched(its_child) &&
                            asleep_and_untouched(innocent);
                   }),
                   name + ": the new process and its child wait");
    c.end(*child, job);
    findings.check(asleep_and_untouched(innocent), name + ": the process with the reused id is left alone");
    findings.check(asleep_and_untouched(its_child), name + ": its child is left alone");
    if (its_child > 0) ::kill(its_child, SIGKILL);
    ::kill(innocent, SIGKILL);
    wait_for(innocent);
  }
  return findings.code();
}

TEST(JobDeathTest, AReusedLeaderIdIsNotSignalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (auto why = why_no_pid_namespace()) GTEST_SKIP() << "process ids cannot be reused on purpose: " << *why;
  EXPECT_EXIT(exit_from_new_pid_namespace(false, end_after_the_leader_id_is_reused), ::testing::ExitedWithCode(0),
              "");
}

// The children of this program other than `except`, zombies included.
std::vector<pid_t> children_but(pid_t except) {
  std::vector<pid_t> found;
  for (const internal::Stat& s : internal::read_all()) {
    if (s.ppid == ::getpid() && s.pid != except) found.push_back(s.pid);
  }
  return found;
}

// Starts ended in every way leave no guard behind, not even a zombie, when their guards come to this program
// (process 1, or a subreaper); and a child of this program that is no guard is left for its own wait.
int guards_after_the_starts_end() {
  Findings findings;
  pid_t bystander = ::fork();  // before any thread
  if (bystander == 0) ::_exit(7);
  {
    auto let_go = start(shell("exit 0"));
    findings.check(let_go && let_go->wait(5s), "a command that ended and was let go");
  }
  {
    auto closed = start(shell("exec sleep 30"));
    findings.check(bool(closed), "a job closed while it runs");
    if (closed) Job(*closed).close();
  }
  {
    Command cmd = shell("kill -KILL 0");
    cmd.reap_at_exit = true;
    auto own_group = start(cmd);
    findings.check(own_group && own_group->wait(5s), "a command that ended its own group");
    if (own_group) Job(*own_group).close();
  }
  {
    auto dropped = start(shell("exec sleep 30"));
    findings.check(bool(dropped), "a dropped command, ended later");
    if (dropped) ::kill(dropped->pid(), SIGKILL);
  }
  {
    Command cmd = shell("exit 0");
    cmd.folder = "/nonexistent/folder";
    findings.check(!start(cmd), "a start that failed after its guard had started");
  }
  findings.check(eventually([&] { return children_but(bystander).empty(); }), "no guard is left");
  for (pid_t p : children_but(bystander)) {
    findings.check(false, "left: " + std::to_string(p) + " in state " + status_of(p).state);
  }
  findings.check(wait_for(bystander) == 7, "the other child's exit is still there to be waited for");
  return findings.code();
}

TEST(GuardDeathTest, ReapedWhenThisProgramIsASubreaper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) ::_exit(90);
        ::_exit(guards_after_the_starts_end());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GuardDeathTest, ReapedWhenThisProgramIsProcessOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (auto why = why_no_pid_namespace()) GTEST_SKIP() << "this program cannot be process 1: " << *why;
  EXPECT_EXIT(exit_from_new_pid_namespace(true, guards_after_the_starts_end), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace proc
