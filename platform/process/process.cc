#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/process/internal/process_state.h"
#include "platform/process/internal/procfs.h"
#include "base/kit/files.h"
#include "base/kit/text.h"

extern char** environ;

namespace proc {

// ---- Fd ----

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

kit::Result<Fd> Fd::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return kit::error(kit::errno_text(errno));
  return Fd(fd);
}

kit::Result<Fd> open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return kit::error(kit::errno_text(errno));
  return Fd(fd);
}

kit::Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return kit::error(kit::errno_text(errno));
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// ---- the process record ----

namespace internal {

Process::~Process() {
  if (reaped) {
    release_guard(std::move(guard));
    return;
  }
  auto seen = observe(std::chrono::milliseconds(0));
  if (seen && *seen) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    release_guard(std::move(guard));
  } else {
    reap_later(pid, std::move(pidfd), std::move(guard));
  }
}

namespace {

Exit exit_of(const siginfo_t& info) {
  Exit e;
  if (info.si_code == CLD_EXITED) {
    e.code = info.si_status;
  } else {
    e.signal = info.si_status;
    e.code = 128 + info.si_status;
  }
  return e;
}

}  // namespace

void Process::reap_if_exited() {
  std::lock_guard lock(mu);
  if (reaped) return;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 || info.si_pid == 0) return;
  if (!exit) exit = exit_of(info);
  reaped = true;
}

bool Process::holds_ids() {
  {
    std::lock_guard lock(mu);
    if (!reaped) return true;
  }
  // The guard never writes: anything to read on its socket is its end.
  pollfd p{guard.get(), POLLIN | POLLRDHUP, 0};
  return guard && ::poll(&p, 1, 0) == 0;
}

kit::Result<std::optional<Exit>> Process::observe(std::optional<std::chrono::milliseconds> limit) {
  {
    std::lock_guard lock(mu);
    if (exit) return exit;
  }
  if (!limit || limit->count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
      int timeout = -1;
      if (limit) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
      }
      pollfd p{pidfd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, timeout);
      if (n >= 0) break;
      if (errno != EINTR) return kit::error(kit::errno_text(errno));
    }
  }
  // Under the lock: the reaper, when it reaps this process, records its exit first.
  std::lock_guard lock(mu);
  if (exit) return exit;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    return kit::error(kit::errno_text(errno));
  }
  if (info.si_pid == 0) return std::optional<Exit>();
  exit = exit_of(info);
  return exit;
}

}  // namespace internal

// ---- starting ----

namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What the child needs, prepared before fork: after it, the child calls only async-signal-safe functions.
struct Plan {
  const char* program;
  const char* folder;  // null: stay
  std::vector<char*> argv;
  std::vector<char*> envp;
  int source[3] = {-1, -1, -1};  // what becomes fd 0, 1, 2; -1 keeps this program's own
  std::vector<std::pair<__rlimit_resource_t, rlimit>> limits;
  int report = -1;  // where the child tells its guard and, when it fails before exec, the error
  int guard = -1;   // the guard's end of its socket
  int null_dev = -1;
};

// What a process of a start tells the process that waits for it: the guard's pid (0: none was started) and the
// error it failed with (0: none). Written once the guard is known and again on a failure; one record a write,
// small enough for a pipe to pass whole.
struct Report {
  pid_t guard = 0;
  int err = 0;
};

void tell(int fd, const Report& report) { [[maybe_unused]] auto n = ::write(fd, &report, sizeof report); }

// Reads the records that come through `fd` until its end: the last one, or an empty one when none came.
Report last_report(int fd) {
  Report last, got;
  for (;;) {
    ssize_t n = ::read(fd, &got, sizeof got);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof got)) return last;
    last = got;
  }
}

// The guard of a started process: a shell in the process's session and group, holding one end of a socket whose
// other end only this program holds (fd 3). When this program lets the guard go it writes "release"; when this
// program ends in any way (exit, crash, SIGKILL) the kernel closes its end, the guard reads nothing, and it ends
// its whole process group, itself included. Being a member, it also keeps the group's and the session's ids
// from being given to another process while it lives. It ignores the polite signals, so that asking the job to
// close leaves it guarded; a forced end stops and kills it with the rest. It tells its pid first: when this
// program is process 1 or a subreaper, the guard becomes its child, and this program reaps it.
constexpr const char* kGuardShell = "/bin/sh";
constexpr const char* kGuardScript =
    "trap '' HUP INT QUIT TERM PIPE\n"
    "IFS= read -r word <&3\n"
    "[ \"$word\" = release ] || kill -KILL 0\n";

[[noreturn]] void guard_main(const Plan& plan, int ready) {
  Report told{::getpid(), 0};
  tell(ready, told);
  // Every descriptor used here is lifted above the standard ones and 3 first, so that placing one cannot
  // overwrite another; the lifted ones are close-on-exec.
  int lifted_ready = ::fcntl(ready, F_DUPFD_CLOEXEC, 10);
  int fail_to = lifted_ready >= 0 ? lifted_ready : ready;
  auto fail = [&](int err) {
    told.err = err;
    tell(fail_to, told);
    ::_exit(127);
  };
  if (lifted_ready < 0) fail(errno);
  int null_dev = ::fcntl(plan.null_dev, F_DUPFD_CLOEXEC, 10);
  int socket = ::fcntl(plan.guard, F_DUPFD_CLOEXEC, 10);
  if (null_dev < 0 || socket < 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null_dev, fd) < 0) fail(errno);
  }
  if (::dup2(socket, 3) < 0) fail(errno);
  if (::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 4; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // It holds no folder that someone may want to unmount.
  [[maybe_unused]] int moved = ::chdir("/");
  const char* argv[] = {kGuardShell, "-c", kGuardScript, "job-guard", nullptr};
  char* envp[] = {nullptr};
  ::execve(kGuardShell, const_cast<char**>(argv), envp);
  fail(errno);
  ::_exit(127);
}

// Starts the guard from the new session's leader before it runs its program. The guard is a grandchild that is
// left to the system at once, so that the program never sees it as a child of its own (a shell's `wait`, say);
// it goes to the nearest subreaper, which is this program when it is one or process 1. Answers 0 once the guard
// runs its shell, else the error; sets `guard` to the guard's pid once there is one.
int start_guard(const Plan& plan, pid_t& guard) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) < 0) return errno;
  pid_t middle = ::_Fork();
  if (middle < 0) {
    int err = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return err;
  }
  if (middle == 0) {
    ::close(ready[0]);
    pid_t guard = ::_Fork();
    if (guard == 0) guard_main(plan, ready[1]);
    ::_exit(guard < 0 ? errno : 0);
  }
  ::close(ready[1]);
  // The end of the pipe: the guard runs its shell and the middle process has gone; or the guard's error.
  const Report told = last_report(ready[0]);
  ::close(ready[0]);
  guard = told.guard;
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (told.err) return told.err;
  if (!WIFEXITED(status)) return ECHILD;
  return WEXITSTATUS(status);
}

[[noreturn]] void child_main(const Plan& plan) {
  Report told;
  auto fail = [&](int err) {
    told.err = err;
    tell(plan.report, told);
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) fail(errno);
  if (int err = start_guard(plan, told.guard)) fail(err);
  tell(plan.report, told);
  // Lift the sources above 2 first, so that placing one cannot overwrite another.
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = plan.source[i] < 0 ? -1 : ::fcntl(plan.source[i], F_DUPFD_CLOEXEC, 3);
    if (plan.source[i] >= 0 && lifted[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) fail(errno);
  }
  // Whatever else this program has open, the new program does not get.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (const auto& [resource, value] : plan.limits) {
    if (::setrlimit(resource, &value) < 0) fail(errno);
  }
  if (plan.folder && ::chdir(plan.folder) < 0) fail(errno);
  ::execve(plan.program, plan.argv.data(), plan.envp.data());
  fail(errno);
  ::_exit(127);
}

}  // namespace

kit::Result<Child> start(const Command& command) {
  const std::string& program = command.program.native();
  const std::string& folder = command.folder.native();
  bool bad = holds_nul(program) || holds_nul(folder);
  for (const auto& a : command.args) bad = bad || holds_nul(a);
  for (const auto& [name, value] : command.env) {
    bad = bad || name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value);
  }
  if (bad) return kit::error(kit::errno_text(EINVAL));

  Plan plan;
  plan.program = program.c_str();
  plan.folder = folder.empty() ? nullptr : folder.c_str();
  plan.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);

  std::set<std::string_view> replaced;
  std::vector<std::string> added;
  for (const auto& [name, value] : command.env) {
    replaced.insert(name);
    added.push_back(name + "=" + value);
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!replaced.count(entry.substr(0, entry.find('=')))) plan.envp.push_back(*e);
  }
  for (auto& a : added) plan.envp.push_back(a.data());
  plan.envp.push_back(nullptr);

  if (command.limits.data_bytes) {
    rlim_t v = static_cast<rlim_t>(*command.limits.data_bytes);
    plan.limits.push_back({RLIMIT_DATA, rlimit{v, v}});
  }
  if (command.limits.cpu_seconds) {
    rlim_t v = static_cast<rlim_t>(*command.limits.cpu_seconds);
    plan.limits.push_back({RLIMIT_CPU, rlimit{v, v}});
  }

  // The streams. `ours` are the pipe ends this program keeps; `theirs` are closed once the child has them.
  Fd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC)), ours[3], theirs[3];
  if (!null_dev) return kit::error(kit::errno_text(errno));
  plan.null_dev = null_dev.get();
  const Stdio* streams[3] = {&command.in, &command.out, &command.err};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind()) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null:
        plan.source[i] = null_dev.get();
        break;
      case Stdio::Kind::file:
        if (streams[i]->fd() < 0) return kit::error(kit::errno_text(EBADF));
        plan.source[i] = streams[i]->fd();
        break;
      case Stdio::Kind::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) return kit::error(kit::errno_text(errno));
        // Standard input: the child reads p[0]; the others: the child writes p[1].
        ours[i] = Fd(i == 0 ? p[1] : p[0]);
        theirs[i] = Fd(i == 0 ? p[0] : p[1]);
        plan.source[i] = theirs[i].get();
        break;
      }
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return kit::error(kit::errno_text(errno));
  Fd report_read(report[0]), report_write(report[1]);
  plan.report = report_write.get();
  int guard_socket[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, guard_socket) < 0) {
    return kit::error(kit::errno_text(errno));
  }
  Fd guard_ours(guard_socket[0]), guard_theirs(guard_socket[1]);
  plan.guard = guard_theirs.get();

  // No signal handler of this program may run in the child before it has reset them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) child_main(plan);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return kit::error(kit::errno_text(fork_err));

  report_write.reset();
  guard_theirs.reset();
  for (auto& t : theirs) t.reset();
  const Report told = last_report(report_read.get());
  // Whatever follows, the guard is reaped at its exit, by this program when the guard has come to it.
  internal::reap_if_child(told.guard);
  if (told.err) {
    ::waitpid(pid, nullptr, 0);
    return kit::error(kit::errno_text(told.err));
  }
  Fd pidfd = internal::open_pidfd(pid);
  if (!pidfd) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return kit::error(kit::errno_text(err));
  }
  Child child;
  child.p_ = std::make_shared<internal::Process>(pid, std::move(pidfd));
  child.p_->guard = std::move(guard_ours);
  if (command.reap_at_exit) internal::reap_at_exit(child.p_);
  child.in_ = std::move(ours[0]);
  child.out_ = std::move(ours[1]);
  child.err_ = std::move(ours[2]);
  return child;
}

// ---- Child ----

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return p_ ? p_->pid : 0; }
int Child::exit_fd() const { return p_ ? p_->pidfd.get() : -1; }

kit::Result<std::optional<Exit>> Child::try_wait() { return wait(std::chrono::milliseconds(0)); }

kit::Result<std::optional<Exit>> Child::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!p_) return kit::error("there is no process to wait for");
  return p_->observe(limit);
}

void Child::signal(Ending how) {
  if (!p_) return;
  {
    std::lock_guard lock(p_->mu);
    if (p_->exit) return;
  }
  internal::send_signal(p_->pidfd.get(), how == Ending::force ? SIGKILL : SIGTERM);
}

void Child::end_tree(Ending how) {
  if (!p_) return;
  internal::end_tree_of(*p_, how);
}

// ---- process ids ----

bool is_alive(pid_t pid) {
  auto s = internal::read_stat(pid);
  return s && !internal::is_dead(s->state);
}

bool is_program(pid_t pid, const std::filesystem::path& program) {
  auto exe = internal::read_exe(pid);
  if (!exe) return false;
  std::error_code ec;
  std::filesystem::path expected = std::filesystem::canonical(program, ec);
  if (ec) expected = program.lexically_normal();
  const std::string& want = expected.native();
  return *exe == want || *exe == want + " (deleted)";
}

std::optional<std::string> start_mark(pid_t pid) {
  auto started = internal::read_start_time(pid);
  if (!started) return std::nullopt;
  auto boot = kit::read_file("/proc/sys/kernel/random/boot_id");
  std::string boot_id = boot ? std::string(kit::trim(*boot)) : std::string();
  return boot_id + "/" + std::to_string(*started);
}

std::optional<std::vector<std::string>> command_line(pid_t pid) {
  auto text = kit::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<pid_t> processes_running(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  for (const internal::Stat& s : internal::read_all()) {
    if (!internal::is_dead(s.state) && is_program(s.pid, program)) found.push_back(s.pid);
  }
  return found;
}

kit::Status end_tree(pid_t pid, const std::filesystem::path& program, Ending how) {
  return end_tree_if(pid, [&program](pid_t p) { return is_program(p, program); }, program.native(), how);
}

kit::Status end_tree_if(pid_t pid, const std::function<bool(pid_t)>& is_it, std::string_view what, Ending how) {
  const std::string id = std::to_string(pid);
  if (pid < 2 || pid == ::getpid()) return kit::error(id + " is not a process that can be ended");
  Fd fd = internal::open_pidfd(pid);
  if (!fd) return kit::error("there is no process " + id);
  if (!is_it(pid)) return kit::error("process " + id + " is not " + std::string(what));
  // The pidfd was opened before the check and still names a process, so the check was about that process.
  auto stat = internal::read_stat(pid);
  if (!internal::send_signal(fd.get(), 0) || !stat) return kit::error("there is no process " + id);
  internal::end_tree_of({pid, fd.get(), stat->pgid == pid, stat->sid == pid}, how);
  return {};
}

}  // namespace proc
