#include "shared/tools/skill/runtime.h"

#include <utility>
#include <vector>

#include "platform/process/async.h"
#include "platform/process/process.h"
#include "base/kit/text.h"
#include "base/machine/machine.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace skill {
namespace asio = boost::asio;
namespace {

std::vector<std::string_view> candidates(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::python: return {"python3", "python"};
    case ScriptKind::node: return {"node"};
    case ScriptKind::bash: return {"bash"};
    case ScriptKind::powershell: return {"pwsh"};
  }
  return {};
}

// The child's command: the program found for `name` on the PATH, with PATH set to search_path() when there is one.
std::optional<proc::Command> command_for(std::string_view name) {
  auto program = machine::find_program(name);
  if (!program) return std::nullopt;
  proc::Command c{.program = *program, .args = {"--version"}};
  if (auto path = machine::search_path()) c.env.emplace_back("PATH", std::move(*path));
  return c;
}

// Waits for `child` to exit; its exit code, or none when waiting failed.
asio::awaitable<std::optional<int>> exit_code(proc::Child& child) {
  kit::Result<proc::Exit> exit = co_await proc::async_wait_exit(child);
  if (!exit) co_return std::nullopt;
  co_return exit->code;
}

struct Captured {
  bool ok = false;
  std::string out, err;
};

// Both pipes to their ends, then the exit; `ok` when every read and the wait succeeded.
asio::awaitable<Captured> capture(proc::Child& child) {
  Captured c;
  auto to_out = [&c](std::string_view bytes) { c.out.append(bytes); };
  auto to_err = [&c](std::string_view bytes) { c.err.append(bytes); };
  kit::Status read = co_await proc::async_read_to_end(child.take_stdout(), to_out, child.take_stderr(), to_err);
  std::optional<int> code = co_await exit_code(child);
  c.ok = read && code.has_value();
  co_return c;
}

}  // namespace

std::string_view runtime_label(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::python: return "Python 3";
    case ScriptKind::node: return "Node.js";
    case ScriptKind::bash: return "bash";
    case ScriptKind::powershell: return "PowerShell 7";
  }
  return "";
}

asio::awaitable<std::optional<std::string>> find_runtime(ScriptKind kind) {
  co_return co_await find_runtime(kind, runtime::timings().skill.probe_limit);
}

asio::awaitable<std::optional<std::string>> find_runtime(ScriptKind kind, std::chrono::steady_clock::duration limit) {
  for (std::string_view name : candidates(kind)) {
    auto command = command_for(name);
    if (!command) continue;
    auto child = proc::start(*command);
    if (!child) continue;
    // The candidate's process group, and whatever it left running, ends when this pass of the loop is over,
    // also when it passed the limit: nothing of a probe outlives it.
    proc::Job job(*child);
    auto code = co_await runtime::timeout(limit, exit_code(*child));
    if (code && *code && **code == 0) co_return std::string(name);
  }
  co_return std::nullopt;
}

std::optional<std::string> version_line(std::string_view output) {
  if (output.empty()) return std::nullopt;
  std::string text = kit::utf8_lossy(output);
  std::string_view line(text);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(kit::trim(line));
}

asio::awaitable<std::optional<std::string>> runtime_version(std::string program,
                                                            std::chrono::steady_clock::duration limit) {
  auto command = command_for(program);
  if (!command) co_return std::nullopt;
  command->out = proc::Stdio::pipe();
  command->err = proc::Stdio::pipe();
  auto child = proc::start(*command);
  if (!child) co_return std::nullopt;
  proc::Job job(*child);  // ended with the call, like the probe's candidates
  auto got = co_await runtime::timeout(limit, capture(*child));
  if (!got || !got->ok) co_return std::nullopt;
  co_return version_line(got->out.empty() ? got->err : got->out);
}

asio::awaitable<json::Value> runtime_report(std::chrono::steady_clock::duration limit) {
  json::Value report = json::Value::object();
  for (ScriptKind kind : {ScriptKind::python, ScriptKind::node, ScriptKind::bash, ScriptKind::powershell}) {
    json::Value entry = json::Value::object();
    auto program = co_await find_runtime(kind, limit);
    if (!program) {
      entry["installed"] = false;
    } else {
      entry["installed"] = true;
      auto version = co_await runtime_version(*program, limit);
      entry["version"] = version ? json::Value(*version) : json::Value(nullptr);
    }
    report[std::string(runtime_label(kind))] = std::move(entry);
  }
  co_return report;
}

}  // namespace skill
