#include "shared/tools/terminal/internal/table.h"

#include <signal.h>

#include <mutex>
#include <utility>

#include "platform/process/async.h"
#include "base/kit/files.h"
#include "base/machine/machine.h"
#include "base/kit/text.h"
#include "base/runtime/blocking.h"
#include "base/runtime/task.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "shared/tools/terminal/internal/folders.h"
#include "shared/tools/terminal/internal/script.h"

namespace terminal {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> read_output(proc::Fd pipe, SharedOutput output, [[maybe_unused]] runtime::WatchSender<bool> running) {
  // A read error ends the reader silently, as the end of its pipe does; `running` goes with this frame.
  auto append = [output = std::move(output)](std::string_view bytes) { output->append(bytes); };
  (void)co_await proc::async_read_to_end(std::move(pipe), std::move(append));
}

// Until the reader's task has ended.
asio::awaitable<void> reader_end(ReaderHandle reader) {
  bool sender_there = true;
  while (sender_there) sender_there = co_await reader.changed();
}

}  // namespace

ReaderHandle spawn_reader(const asio::any_io_executor& executor, proc::Fd pipe, SharedOutput output) {
  auto [running, seen] = runtime::watch(true);
  runtime::spawn_detached(executor, read_output(std::move(pipe), std::move(output), std::move(running)));
  return seen;
}

asio::awaitable<void> join_readers(std::vector<ReaderHandle> readers) {
  for (ReaderHandle& reader : readers) {
    const bool ended = co_await runtime::timeout(runtime::timings().terminal.reader_join, reader_end(reader));
    if (!ended) break;
  }
}

Input::Input(proc::Fd pipe) : pipe_(std::move(pipe)) {
  // A command that has closed its input must give the writer an error, not end this program.
  static std::once_flag ignore_broken_pipes;
  std::call_once(ignore_broken_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });
}

asio::awaitable<kit::Status> Input::write(std::string bytes, Clock::duration limit) {
  runtime::MutexGuard held = co_await writing_.lock();
  // The limit counts while the pipe is full and the command has not read yet.
  std::optional<kit::Status> written = co_await runtime::timeout(limit, proc::async_write_all(pipe_, std::move(bytes)));
  if (!written) {
    co_return kit::error("the command did not read it within " + kit::seconds_text(limit) +
                         "s; it may not be reading its input");
  }
  co_return std::move(*written);
}

Terminal make_terminal(const fs::path& workspace) {
  Terminal terminal;
  terminal.directory = workspace;
  terminal.shell_file = new_shell_file();
  return terminal;
}

asio::awaitable<TableLock> Table::lock() {
  runtime::MutexGuard guard = co_await mutex_.lock();
  co_return TableLock{std::move(guard), &map_};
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
  // The shell is reaped by the process layer as soon as it ends, not when the next call or launch looks: its
  // exit is kept for that look, and the job keeps holding the group it leaves behind.
  shell.reap_at_exit = true;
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
  std::vector<ReaderHandle> readers = std::exchange(terminal.readers, {});  // named first: g++ 12 and co_await
  co_await join_readers(std::move(readers));
  terminal.last_exit_code = (*exit)->code;
  terminal.running_command.reset();
  terminal.started_at.reset();
  terminal.child.reset();
  terminal.input.reset();
  // (Named first: g++ 12 mishandles a lambda with captures built inside a co_await expression.)
  auto read_folder = [file = folder_file_of(terminal.shell_file)] { return take_folder_file(file); };
  auto folder = co_await runtime::run_blocking(std::move(read_folder));
  if (folder && *folder) terminal.directory = std::move(**folder);
}

asio::awaitable<kit::Status> command_end(const Terminal& terminal) {
  if (!terminal.child) return []() -> asio::awaitable<kit::Status> { co_return kit::Status{}; }();
  return proc::async_wait_ended(*terminal.child);
}

asio::awaitable<void> stop(Terminal& terminal) {
  terminal.job.close();
  if (terminal.child) {
    terminal.child->end_tree(proc::Ending::force);
    (void)co_await runtime::timeout(runtime::timings().terminal.stop_limit, proc::async_wait_exit(*terminal.child));
  }
  std::vector<ReaderHandle> readers = std::exchange(terminal.readers, {});  // named first: g++ 12 and co_await
  co_await join_readers(std::move(readers));
  terminal.child.reset();
  terminal.input.reset();
  terminal.running_command.reset();
  terminal.started_at.reset();
  remove_folder_file(folder_file_of(terminal.shell_file));
}

}  // namespace terminal
