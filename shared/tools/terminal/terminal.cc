#include "shared/tools/terminal/terminal.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/json/record.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "shared/tools/terminal/internal/folders.h"
#include "shared/tools/terminal/internal/quote.h"
#include "shared/tools/terminal/internal/table.h"
#include "shared/workspace/workspace.h"

namespace terminal {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  std::string command;
  std::string directory;
  std::string input;
  std::uint64_t wait = 0;
  bool stop = false;
  bool status = false;
  std::int64_t conversation = 0;
  std::string session;
};

kit::Status read_into(const json::Value& value, Args& args) {
  json::Record record(value, "Args");
  record.optional("command", args.command)
      .optional("directory", args.directory)
      .optional("input", args.input)
      .optional("wait", args.wait)
      .optional("stop", args.stop)
      .optional("status", args.status)
      .optional("conversation", args.conversation)
      .optional("session", args.session);
  return record.finish();
}

std::int64_t running_seconds(const Terminal& terminal) {
  if (!terminal.started_at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *terminal.started_at).count();
}

json::Value or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value status_entry(const std::string& session, const Terminal& terminal) {
  const bool running = terminal.running_command.has_value();
  return json::Value{
      {"directory", path_text(terminal.directory)},
      {"last_exit_code", terminal.last_exit_code ? json::Value(*terminal.last_exit_code) : json::Value()},
      {"running", running},
      {"running_command", or_null(terminal.running_command)},
      {"running_for_seconds", running ? json::Value(running_seconds(terminal)) : json::Value()},
      {"session", session},
  };
}

json::Value wait_report(const Terminal& terminal, const std::string& taken) {
  const bool running = terminal.running_command.has_value();
  return json::Value{
      {"directory", path_text(terminal.directory)},
      {"exit_code", terminal.last_exit_code ? json::Value(*terminal.last_exit_code) : json::Value()},
      {"output", capture::shown_tail(taken)},
      {"running", running},
      {"running_command", or_null(terminal.running_command)},
      {"running_for_seconds", running ? json::Value(running_seconds(terminal)) : json::Value()},
  };
}

json::Value busy_reply(const Terminal& terminal, const std::string& command, const std::string& taken) {
  const std::int64_t seconds = running_seconds(terminal);
  const char* sentence = kit::trim(taken).empty() ? "It has printed nothing new since the last call."
                                                  : "What it has printed since the last call is below.";
  const std::string note = quoted_form(command) + " was NOT started: this conversation's terminal is busy with " +
                           quoted_form(*terminal.running_command) + ", running " + std::to_string(seconds) +
                           "s so far. " + sentence +
                           " Wait for it (call again with no command and a wait), answer it with input if it is "
                           "asking something, or stop it.";
  return json::Value{
      {"directory", path_text(terminal.directory)},
      {"note", note},
      {"output", capture::shown_tail(taken)},
      {"running", true},
      {"running_command", *terminal.running_command},
      {"running_for_seconds", seconds},
      {"started", false},
  };
}

asio::awaitable<tools::ToolOutcome> status_call(Table& terminals, std::int64_t conversation) {
  TableLock table = co_await terminals.lock();
  json::Value entries = json::Value::array();
  auto it = table.map->lower_bound(Key{conversation, std::string()});
  for (; it != table.map->end() && it->first.conversation == conversation; ++it) {
    co_await reap(it->second);
    entries.push_back(status_entry(it->first.session, it->second));
  }
  const std::size_t count = entries.size();
  co_return tools::ToolOutcome::success(json::Value{{"count", count}, {"terminals", std::move(entries)}});
}

asio::awaitable<tools::ToolOutcome> stop_call(Table& terminals, const Key& key) {
  TableLock table = co_await terminals.lock();
  auto it = table.map->find(key);
  if (it == table.map->end()) {
    co_return tools::ToolOutcome::success(json::Value{{"note", "nothing was running"}, {"running", false}});
  }
  Terminal& terminal = it->second;
  const std::string stopped = terminal.running_command.value_or("nothing");
  co_await stop(terminal);
  const std::string taken = terminal.output->take();
  co_return tools::ToolOutcome::success(json::Value{
      {"directory", path_text(terminal.directory)},
      {"output", capture::shown_tail(taken)},
      {"running", false},
      {"stopped", stopped},
  });
}

// Follows the running command until it ends or the limit passes, then reports.
asio::awaitable<tools::ToolOutcome> wait_call(Table& terminals, const Key& key, std::uint64_t wait_seconds) {
  const runtime::Timings::Terminal t = runtime::timings().terminal;
  Clock::duration limit = t.default_wait;
  if (wait_seconds != 0) {
    const auto longest_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.max_wait).count());
    limit = wait_seconds > longest_seconds ? t.max_wait
                                           : Clock::duration(std::chrono::seconds(static_cast<std::int64_t>(wait_seconds)));
  }
  const auto deadline = Clock::now() + limit;
  bool ended_unseen = false;  // the last wait ended before the deadline, by an exit or by a failure to wait
  while (true) {
    TableLock table = co_await terminals.lock();
    Terminal& terminal = table.map->at(key);
    co_await reap(terminal);
    if (terminal.running_command && Clock::now() < deadline) {
      if (ended_unseen) {
        // An end that this look did not see, or one that could not be waited for: look again after a pause
        // rather than at once.
        table.guard.unlock();
        ended_unseen = false;
        co_await runtime::sleep_until(std::min(deadline, Clock::now() + t.look_interval));
        continue;
      }
      // Look again once the command's shell has ended (a stop between two looks ends it too), or at the deadline.
      auto ended = command_end(terminal);
      table.guard.unlock();
      std::optional<kit::Status> waited = co_await runtime::timeout_at(deadline, std::move(ended));
      ended_unseen = waited.has_value();
      continue;
    }
    const std::string taken = terminal.output->take();
    co_return tools::ToolOutcome::success(wait_report(terminal, taken));
  }
}

}  // namespace

std::shared_ptr<Table> new_table() { return std::make_shared<Table>(); }

tools::ToolOutcome no_folder() {
  return tools::ToolOutcome{
      .ok = false,
      .content = std::nullopt,
      .kind = tools::kind_denied,
      .message = "no folder has been chosen on this computer yet. The person can choose one in the chat "
                 "application, and everything runs inside it.",
  };
}

asio::awaitable<tools::ToolOutcome> call(Table& terminals, const workspace::Workspace& space, tools::Args value) {
  auto read = value.read<Args>();
  if (!read) co_return tools::ToolOutcome::bad_arguments("the arguments could not be read: " + read.error_text());
  Args& args = *read;
  std::string session(kit::trim(args.session));
  if (session.empty()) session = "main";
  const Key key{args.conversation, std::move(session)};

  if (args.status) co_return co_await status_call(terminals, key.conversation);
  if (args.stop) co_return co_await stop_call(terminals, key);

  const std::optional<std::filesystem::path> workspace = space.chosen_folder();
  if (!workspace) co_return no_folder();

  {
    TableLock table = co_await terminals.lock();
    auto it = table.map->find(key);
    if (it == table.map->end()) it = table.map->emplace(key, make_terminal(*workspace)).first;
    Terminal& terminal = it->second;

    if (!args.input.empty()) {
      if (!terminal.running_command) {
        co_return tools::ToolOutcome::bad_arguments(
            "nothing is running to type into. Run a command first, and answer it if it asks.");
      }
      std::shared_ptr<Input> input = terminal.input;
      table.guard.unlock();  // typing may wait for the command; nobody else waits for that
      std::string bytes = std::move(args.input);
      if (bytes.back() != '\n') bytes += '\n';
      // (g++ 12 miscompiles a co_await inside a conditional expression.)
      kit::Status typed = kit::error(kit::errno_text(EBADF));
      if (input) typed = co_await input->write(std::move(bytes), runtime::timings().terminal.input_limit);
      if (!typed) co_return tools::ToolOutcome::failed("that could not be typed in: " + typed.error_text());
    } else if (!kit::trim(args.command).empty()) {
      if (terminal.running_command) {
        const std::string taken = terminal.output->take();
        co_return tools::ToolOutcome::success(busy_reply(terminal, args.command, taken));
      }
      auto folder = resolve_directory(terminal.directory, *workspace, args.directory);
      if (!folder) co_return tools::ToolOutcome::bad_arguments(folder.error_text());
      kit::Status started = launch(terminal, co_await asio::this_coro::executor, args.command, *folder);
      if (!started) co_return tools::ToolOutcome::failed(started.error_text());
    } else if (!terminal.running_command) {
      co_return tools::ToolOutcome::bad_arguments("give a command to run, or input for what is running");
    }
  }
  co_return co_await wait_call(terminals, key, args.wait);
}

}  // namespace terminal
