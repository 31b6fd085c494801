// The terminal table and the life of one command: the map from (conversation, name) to `Terminal` that one tools
// context owns,
// the launch of a command through the shell line in its own job, the pipe readers that fill the terminal's
// output, typing into the command, reaping an ended command and stopping a running one.
// Used by the terminal tool. Thread safety: the table is reached only through `Table::lock()`, whose lock the caller
// holds while it touches any terminal; an `Input` and an `OutputBuffer` may be used without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/process/process.h"
#include "base/kit/result.h"
#include "base/runtime/mutex.h"
#include "base/runtime/watch.h"
#include "shared/tools/capture/capture.h"

namespace terminal {

using capture::OutputBuffer;
using capture::SharedOutput;

// One pipe reader, seen from outside: its task holds the sender, which goes when the task ends, whether its pipe
// ended or a read failed. Dropping the handle leaves the task running.
using ReaderHandle = runtime::WatchReceiver<bool>;

// Starts a reader task of `pipe` on `executor`, appending each read to `output`.
ReaderHandle spawn_reader(const boost::asio::any_io_executor& executor, proc::Fd pipe, SharedOutput output);

// Waits for each reader in order, at most the timings' reader_join each; the first one still running after that ends the
// joining, and it and the later ones are dropped without waiting.
boost::asio::awaitable<void> join_readers(std::vector<ReaderHandle> readers);

// The writing end of a command's standard input. Written outside the table lock, one write at a time.
class Input {
 public:
  explicit Input(proc::Fd pipe);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Writes all of `bytes`, waiting at most `limit` for the command to take them. The error text (the system's,
  // "{} (os error {})", or a sentence saying the command did not read in time) on failure.
  boost::asio::awaitable<kit::Status> write(std::string bytes, std::chrono::steady_clock::duration limit);

 private:
  runtime::Mutex writing_;
  proc::Fd pipe_;
};

// One named terminal of one conversation.
struct Terminal {
  std::filesystem::path directory;   // where the next command starts unless the call names a folder
  std::filesystem::path shell_file;  // gives the folder file its name; empty without a private folder
  std::optional<std::string> running_command;  // trimmed; present from launch until reaped or stopped
  std::optional<std::chrono::steady_clock::time_point> started_at;  // present exactly with running_command
  std::optional<std::int32_t> last_exit_code;  // of the latest reaped command; cleared by a launch
  std::optional<proc::Child> child;            // the shell of the latest command, until reaped or stopped
  std::shared_ptr<Input> input;                // its standard input while it runs
  proc::Job job;                               // its process group; stays until the next launch or a stop
  std::vector<ReaderHandle> readers;           // its readers, standard output's first
  SharedOutput output = std::make_shared<OutputBuffer>();
};

// A new idle terminal starting in `workspace`.
Terminal make_terminal(const std::filesystem::path& workspace);

struct Key {
  std::int64_t conversation = 0;
  std::string session;  // trimmed; never empty
  auto operator<=>(const Key&) const = default;
};

// Ordered by conversation, then by session byte by byte.
using TerminalMap = std::map<Key, Terminal>;

// The table held locked: the map may be read and changed until the lock is dropped.
struct TableLock {
  runtime::MutexGuard guard;
  TerminalMap* map;
};

// The terminals of one tools context. Must outlive every call that uses it (the context keeps it).
class Table {
 public:
  // Waits for the table's lock.
  boost::asio::awaitable<TableLock> lock();

 private:
  runtime::Mutex mutex_;
  TerminalMap map_;
};

// Starts `command` (not blank) in `folder` for an idle terminal; the error text of a command that could not be
// started, the terminal then unchanged. Returns without waiting for the command.
kit::Status launch(Terminal& terminal, const boost::asio::any_io_executor& executor, std::string_view command,
                   const std::filesystem::path& folder);

// Notices that the terminal's command has ended and brings the terminal back to idle: joins its readers, records
// its exit code and takes up the folder it ended in. Nothing when it still runs. With the table locked.
boost::asio::awaitable<void> reap(Terminal& terminal);

// The end of the terminal's running command, to be awaited without the table lock: ends once that command's shell
// has exited (at once when none runs), also when the command is stopped or reaped meanwhile. Made with the table
// locked. The error text when the end cannot be waited for.
boost::asio::awaitable<kit::Status> command_end(const Terminal& terminal);

// Ends the terminal's command and everything in its job, waits for it, joins its readers and brings the terminal
// back to idle without an exit code. With the table locked.
boost::asio::awaitable<void> stop(Terminal& terminal);

}  // namespace terminal
