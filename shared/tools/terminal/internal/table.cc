#include "shared/tools/terminal/internal/table.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/kit/files.h"
#include "shared/machine/machine.h"
#include "shared/kit/text.h"
#include "shared/runtime/blocking.h"
#include "shared/runtime/task.h"
#include "shared/runtime/time.h"
#include "shared/runtime/timings.h"
#include "shared/tools/terminal/internal/folders.h"
#include "shared/tools/terminal/internal/script.h"

namespace terminal {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = 10ms;

// Marks the reader done however its task ends.
struct MarkDone {
  ReaderHandle state;
  ~MarkDone() { state->done = true; }
};

asio::awaitable<void> read_output(asio::posix::stream_descriptor pipe, SharedOutput output, ReaderHandle state) {
  MarkDone mark{std::move(state)};
  std::vector<char> area(kReadSize);
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(area), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    output->append(std::string_view(area.data(), n));
  }
}

// "10s", "1.5s", "0.2s".
std::string seconds_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

struct Table {
  rt::Mutex mutex;
  TerminalMap map;
};

Table& table() {
  static Table* table = new Table;  // lives to the very end: tasks may still hold its lock at exit
  return *table;
}

}  // namespace

ReaderHandle spawn_reader(const asio::any_io_executor& executor, proc::Fd pipe, SharedOutput output) {
  auto state = std::make_shared<ReaderState>();
  asio::posix::stream_descriptor descriptor(executor, pipe.release());
  rt::spawn_detached(executor, read_output(std::move(descriptor), std::move(output), state));
  return state;
}

asio::awaitable<void> join_readers(std::vector<ReaderHandle> readers) {
  for (const ReaderHandle& reader : readers) {
    const auto deadline = Clock::now() + rt::timings().terminal.reader_join;
    while (!reader->done && Clock::now() < deadline) {
      co_await rt::sleep(std::min<Clock::duration>(kPoll, deadline - Clock::now()));
    }
    if (!reader->done) break;
  }
}

Input::Input(proc::Fd pipe) : pipe_(std::move(pipe)) {
  // A command that has closed its input must give the writer an error, not end this program.
  static std::once_flag ignore_broken_pipes;
  std::call_once(ignore_broken_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (pipe_) ::fcntl(pipe_.get(), F_SETFL, ::fcntl(pipe_.get(), F_GETFL) | O_NONBLOCK);
}

asio::awaitable<kit::Status> Input::write(std::string bytes, Clock::duration limit) {
  rt::MutexGuard held = co_await writing_.lock();
  if (!pipe_) co_return kit::error(kit::errno_text(EBADF));
  const auto deadline = Clock::now() + limit;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::write(pipe_.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return kit::error(kit::errno_text(errno));
    // The pipe is full: the command has not read yet.
    if (Clock::now() >= deadline) {
      co_return kit::error("the command did not read it within " + seconds_text(limit) +
                           "; it may not be reading its input");
    }
    co_await rt::sleep(kPoll);
  }
  co_return kit::Status{};
}

Terminal make_terminal(const fs::path& workspace) {
  Terminal terminal;
  terminal.directory = workspace;
  terminal.shell_file = new_shell_file();
  return terminal;
}

asio::awaitable<TableLock> terminals() {
  Table& t = table();
  rt::MutexGuard guard = co_await t.mutex.lock();
  co_return TableLock{std::move(guard), &t.map};
}

kit::Status launch(Terminal& terminal, const asio::any_io_executor& executor, std::string_view command,
                   const fs::path& folder) {
  std::error_code ec;
  fs::path start_in = fs::absolute(folder, ec);
  if (ec) start_in = folder;
  const fs::path folder_file = folder_file_of(terminal.shell_file);
  std::string folder_file_text;
  if (!folder_file.empty() && create_folder_file(folder_file)) folder_file_text = folder_file.native();

  std::vector<std::string> arguments = shell_arguments(start_in.native(), command, folder_file_text);
  proc::Command shell;
  shell.program = arguments.front();
  shell.args.assign(arguments.begin() + 1, arguments.end());
  if (auto path = machine::search_path()) shell.env.emplace_back("PATH", std::move(*path));
  shell.folder = start_in;
  shell.in = proc::Stdio::pipe();
  shell.out = proc::Stdio::pipe();
  shell.err = proc::Stdio::pipe();
  auto child = proc::start(shell);
  if (!child) {
    remove_folder_file(folder_file);
    return kit::error("the command could not be started: " + child.error_text());
  }
  // Replacing the job ends whatever the previous command left running.
  terminal.job = proc::Job(*child);
  terminal.input = std::make_shared<Input>(child->take_stdin());
  terminal.readers.clear();
  if (proc::Fd out = child->take_stdout()) terminal.readers.push_back(spawn_reader(executor, std::move(out), terminal.output));
  if (proc::Fd err = child->take_stderr()) terminal.readers.push_back(spawn_reader(executor, std::move(err), terminal.output));
  terminal.child = std::move(*child);
  terminal.running_command = std::string(kit::trim(command));
  terminal.started_at = Clock::now();
  terminal.last_exit_code.reset();
  return {};
}

asio::awaitable<void> reap(Terminal& terminal) {
  if (!terminal.child) co_return;
  auto exit = terminal.child->try_wait();
  if (!exit || !*exit) co_return;
  co_await join_readers(std::exchange(terminal.readers, {}));
  terminal.last_exit_code = (*exit)->code;
  terminal.running_command.reset();
  terminal.started_at.reset();
  terminal.child.reset();
  terminal.input.reset();
  // (Named first: g++ 12 mishandles a lambda with captures built inside a co_await expression.)
  auto read_folder = [file = folder_file_of(terminal.shell_file)] { return take_folder_file(file); };
  auto folder = co_await rt::run_blocking(std::move(read_folder));
  if (folder && *folder) terminal.directory = std::move(**folder);
}

asio::awaitable<void> stop(Terminal& terminal) {
  terminal.job.close();
  if (terminal.child) {
    terminal.child->end_tree(proc::Ending::force);
    const auto deadline = Clock::now() + rt::timings().terminal.stop_limit;
    while (Clock::now() < deadline) {
      auto exit = terminal.child->try_wait();
      if (!exit || *exit) break;
      co_await rt::sleep(kPoll);
    }
  }
  co_await join_readers(std::exchange(terminal.readers, {}));
  terminal.child.reset();
  terminal.input.reset();
  terminal.running_command.reset();
  terminal.started_at.reset();
  remove_folder_file(folder_file_of(terminal.shell_file));
}

}  // namespace terminal
