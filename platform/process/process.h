// The process layer: starts programs and ends them, in place of the Windows process calls.
// A program starts without a terminal, in a session and process group of its own, with a given argument list,
// environment, folder and standard streams; process ids can be tested for life, process trees ended whole,
// a process id checked to be the program we expect before it is ended, and processes grouped in jobs that end
// together. Callers: the gateway supervisor, the terminal and skill tools, the browser supervisor.
// Thread safety: the free functions are safe from any thread; one Child, Job or Fd is used by one thread at a time.
// Every call blocks. Async callers use platform/process/async.h: the exit wait, pipe reads and writes on the runtime.
//
//   proc::Command c{.program = "/bin/sh", .args = {"-c", "echo hi"}, .out = proc::Stdio::pipe()};
//   auto child = proc::start(c);
//   if (!child) return child.error();
//   proc::Fd out = child->take_stdout();   // read it to its end
//   auto exit = child->wait();             // exit->code == 0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kit/result.h"

namespace proc {

namespace internal {
struct Process;
}

// An open file descriptor, closed when dropped. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // A second descriptor for the same open file (close-on-exec).
  kit::Result<Fd> duplicate() const;

 private:
  int fd_ = -1;
};

// Opens `path` for appending, creating it when missing; never truncates. The descriptor is close-on-exec.
kit::Result<Fd> open_for_append(const std::filesystem::path& path);

// A new pipe, both ends close-on-exec: what is written to `write` is read from `read`. Hand `write` to a child as
// Stdio::file() (for one stream or several) and drop this program's copy once the child has started, so that the
// reader sees the end once the child and what it started have gone.
struct Pipe {
  Fd read;
  Fd write;
};
kit::Result<Pipe> make_pipe();

// Where one standard stream of a child goes.
class Stdio {
 public:
  enum class Kind { inherit, null, pipe, file };
  static Stdio inherit() { return Stdio(Kind::inherit, -1); }  // this program's own stream
  static Stdio null() { return Stdio(Kind::null, -1); }        // the null device
  static Stdio pipe() { return Stdio(Kind::pipe, -1); }        // a new pipe; the Child holds our end
  // The open file `fd` (say from open_for_append); borrowed: it must stay open until start() returns.
  static Stdio file(const Fd& fd) { return Stdio(Kind::file, fd.get()); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind k, int fd) : kind_(k), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// Resource limits set in the child before it runs the program; each process it starts inherits them.
struct Limits {
  std::optional<std::uint64_t> data_bytes = {};   // RLIMIT_DATA: heap and private writable mappings, per process
  std::optional<std::uint64_t> cpu_seconds = {};  // RLIMIT_CPU: processor time, per process
};

struct Command {
  // The file to run, used as given: no search of PATH (a relative path is taken from `folder`).
  std::filesystem::path program = {};
  std::vector<std::string> args = {};  // after argv[0], which is `program` as given
  // The environment is this program's own with each of these set, in order, replacing an inherited value.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::filesystem::path folder = {};  // empty: this program's current folder
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
  Limits limits = {};
  // Reap the process as soon as it exits, even while a Child or Job holds it: no zombie waits for the holder to
  // look. Its exit stays known to wait() and try_wait(); its process id may then name another process, while its
  // session and group, which a Job ends, stay held by its guard (see start()). Once the guard is gone too (the
  // process killed its own group, say), ending its Job or tree signals that process alone, through its pidfd
  // (which never names another), and walks nothing.
  bool reap_at_exit = false;
};

// How a process ended. `code` is the exit code, or 128 + the signal when a signal ended it.
struct Exit {
  int code = 0;
  int signal = 0;  // 0 when the process exited by itself
};

// How to end processes: ask them (SIGTERM) or end them by force (SIGKILL).
enum class Ending { ask, force };

// A started process. Dropping it never ends the process: it is reaped in the background once it exits.
// Until then (and while a Job made from it lives) its process id cannot be reused, unless it was started with
// `reap_at_exit`.
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // This program's ends of the pipes asked for with Stdio::pipe() (blocking, close-on-exec); empty after the first
  // take. Writing to standard input after the child has closed it raises SIGPIPE unless this program ignores it.
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }
  // A pidfd that becomes readable once the process has exited. Owned by the Child: an event loop gets a dup() of
  // it (for Asio, a posix::stream_descriptor and async_wait(wait_read)), then calls try_wait().
  int exit_fd() const;

  // The exit, without waiting: none while the process runs. An exit seen once is answered again.
  kit::Result<std::optional<Exit>> try_wait();
  // Waits for the exit, at most `limit` (none: no limit); none when the limit passed first.
  kit::Result<std::optional<Exit>> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Signals this process alone; nothing when it has already exited.
  void signal(Ending how);
  // Ends this process and its tree, as proc::end_tree does, with no program check (the id cannot be reused).
  void end_tree(Ending how);

 private:
  friend class Job;
  friend kit::Result<Child> start(const Command& command);
  std::shared_ptr<internal::Process> p_;
  Fd in_, out_, err_;
};

// Starts `command` in a new session (and so a new process group) with no controlling terminal. Every descriptor
// of this program other than the three streams is closed in the child; signal dispositions and mask are reset.
// Whenever this program ends, however it ends (exit, crash, SIGKILL), the process group of each child that is
// still running or still held ends with it: a guard, a small shell (`/bin/sh -c … job-guard`) in the child's
// session and group, kills the group once the kernel has closed this program's end of its socket. The guard
// goes quietly when the record of the child is let go after its exit, and with the group when it is ended by
// force. It ignores SIGTERM and the other polite signals. Left to the system, the guard goes to the nearest
// subreaper: when that is this program (process 1 of its namespace, or a subreaper), this program reaps the guard
// at its exit, and only it, by its pid (never a wait for any child, which would take other children's exits).
// On failure (the program cannot be run, the folder entered, a text holds a NUL, ...) the error is the system's
// error text (kit::errno_text), and nothing keeps running.
kit::Result<Child> start(const Command& command);

// Whether `pid` names a live process: it exists and is not a zombie.
bool is_alive(pid_t pid);

// Whether `pid` runs `program`: /proc/<pid>/exe is that file (links resolved; a program replaced on disk since
// it started still counts).
bool is_program(pid_t pid, const std::filesystem::path& program);

// When `pid` started, as a text that names that one process: this boot's id and the process's start time since
// boot (/proc/<pid>/stat). A program it hands over to (exec) keeps the mark; a process that later gets the same
// id has another. None when there is no such process.
std::optional<std::string> start_mark(pid_t pid);

// The arguments `pid` was started with (/proc/<pid>/cmdline, argv[0] first); none when they cannot be read (no
// such process, a zombie, another user's process).
std::optional<std::vector<std::string>> command_line(pid_t pid);

// The live processes that run `program` (as is_program() tells), in no particular order.
std::vector<pid_t> processes_running(const std::filesystem::path& program);

// Ends the process `pid` and its tree, but only when it runs `program` (a reused id naming another program is
// left alone). The tree is, in order of discovery:
//   1. the process itself;
//   2. the members of its process group and of its session, when it leads them;
//   3. every descendant of those, found through their parent ids in /proc.
// With Ending::force every member is first stopped, so that none can start more, then killed. With Ending::ask
// each member found is sent SIGTERM. This program itself is never signalled. Errors: no such process, another
// program, or an id that cannot name a single process (below 2).
kit::Status end_tree(pid_t pid, const std::filesystem::path& program, Ending how = Ending::force);

// The same, but only when `is_it(pid)` holds, asked once the process that the id names is held (so that the
// answer is about the process that is signalled). When it refuses: "process {pid} is not {what}".
kit::Status end_tree_if(pid_t pid, const std::function<bool(pid_t)>& is_it, std::string_view what,
                        Ending how = Ending::force);

// A group of processes ended together: the session and process group of one started child, every process in
// them and every descendant of those. Closing or dropping the Job ends them all by force, and so does this
// program's normal exit (exit() or a return from main) for every Job still open; any other end of this program
// ends the leader's process group through its guard (see start()). A process that leaves the session (setsid)
// and whose parent has ended is out of reach, and so is the whole job once its leader was reaped (reap_at_exit)
// and its guard is gone: then only the leader is signalled, through its pidfd (see Command::reap_at_exit).
class Job {
 public:
  Job() = default;
  explicit Job(const Child& leader);  // an empty Child gives an empty Job
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;  // closes the job held before
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { close(); }

  bool is_open() const { return leader_ != nullptr; }
  // Ends every process of the job by force and forgets it. Nothing when it is empty or closed.
  void close();

 private:
  std::shared_ptr<internal::Process> leader_;
};

}  // namespace proc
