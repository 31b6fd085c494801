#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process/async.h"
#include "platform/process/process.h"
#include "base/json/record.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/machine/machine.h"
#include "shared/tools/capture/capture.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "shared/tools/skill/internal/folders.h"
#include "shared/tools/skill/internal/records.h"
#include "shared/tools/skill/internal/script.h"
#include "shared/tools/skill/runtime.h"
#include "shared/tools/skill/skill.h"
#include "shared/workspace/workspace.h"

namespace skill {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tools::ToolOutcome;

namespace {

// The most an ended script is waited for once its job has been ended.
constexpr auto kEndWait = std::chrono::seconds(5);

// Whether `path`, with every link resolved, lies inside `folder`.
bool lies_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return false;
  auto [end_of_folder, at] = std::mismatch(real_folder.begin(), real_folder.end(), real_path.begin(), real_path.end());
  return end_of_folder == real_folder.end() && at != real_path.end();
}

// Both pipes to their ends, at the same time, then the exit. A read error ends the reading of that pipe and keeps
// what came before it.
asio::awaitable<kit::Result<proc::Exit>> finish(proc::Child& child, capture::TailCapture& out,
                                                capture::TailCapture& err) {
  auto to_out = [&out](std::string_view bytes) { out.append(bytes); };
  auto to_err = [&err](std::string_view bytes) { err.append(bytes); };
  (void)co_await proc::async_read_to_end(child.take_stdout(), to_out, child.take_stderr(), to_err);
  co_return co_await proc::async_wait_exit(child);
}

}  // namespace

asio::awaitable<ToolOutcome> run(const workspace::Workspace& space, tools::Args args) {
  auto request = args.read<RunRequest>();
  if (!request) co_return ToolOutcome::bad_arguments("that is not a script to run: " + request.error_text());
  const std::string& script = request->script;
  auto folder = skill_folder(space.data_folder(), request->skill, request->version);
  if (!folder) co_return ToolOutcome::bad_arguments(folder.error_text());
  const std::string folder_text = kit::utf8_lossy(folder->native());

  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    ToolOutcome missing;
    missing.content = json::Value{{"skill_dir", folder_text}};
    missing.kind = tools::kind_skill_missing;
    missing.message =
        "this computer does not have version " + std::to_string(request->version) + " of " + request->skill;
    co_return missing;
  }
  auto path = package_path(*folder, script);
  if (!path) co_return ToolOutcome::bad_arguments(path.error_text());
  // A link that leads out of the version's folder does not make its target part of the skill.
  if (!fs::is_regular_file(*path, ec) || !lies_inside(*folder, *path)) {
    co_return ToolOutcome::failed(script + " is not in the copy of " + request->skill + " on this computer");
  }
  auto kind = script_kind(*path);
  if (!kind) co_return ToolOutcome::bad_arguments(script + " is not a kind of script this computer knows how to run");
  std::optional<std::string> program = co_await find_runtime(*kind);
  if (!program) {
    co_return ToolOutcome::failed(script + " needs " + std::string(runtime_label(*kind)) +
                                  " and it is not installed on this computer");
  }

  const std::optional<std::string> child_path = machine::search_path();
  std::optional<fs::path> program_path = machine::find_program(*program);
  if (!program_path) co_return ToolOutcome::failed(script + " could not be started: " + kit::errno_text(ENOENT));
  proc::Command command;
  command.program = *program_path;
  command.args.push_back(path->native());
  if (request->args) command.args.insert(command.args.end(), request->args->begin(), request->args->end());
  command.folder = space.chosen_folder().value_or(*folder);
  command.env = {{"PYTHONPATH", folder->native()},
                 {"NODE_PATH", (*folder / "node_modules").native()},
                 {"QEL_SKILL_DIR", folder->native()}};
  if (child_path) command.env.emplace_back("PATH", *child_path);
  command.out = proc::Stdio::pipe();
  command.err = proc::Stdio::pipe();
  const runtime::Timings::Skill limits = runtime::timings().skill;
  const auto cpu_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.cpu_limit).count();
  command.limits = {.data_bytes = kProcessMemoryLimit, .cpu_seconds = static_cast<std::uint64_t>(cpu_seconds)};

  auto child = proc::start(command);
  if (!child) co_return ToolOutcome::failed(script + " could not be started: " + child.error_text());
  // Everything the script starts stays in its job, and is ended with it when this call is over.
  proc::Job job(*child);
  const auto deadline = runtime::Clock::now() + limits.run_limit;

  capture::TailCapture out;
  capture::TailCapture err;
  std::optional<kit::Result<proc::Exit>> ended = co_await runtime::timeout_at(deadline, finish(*child, out, err));
  if (!ended) {
    job.close();
    child->end_tree(proc::Ending::force);
    co_await runtime::timeout(kEndWait, proc::async_wait_exit(*child));
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.run_limit).count());
    co_return ToolOutcome::failed(script + " was still running after " + seconds + " seconds and was stopped. " +
                                  combined_output(out.finish(), err.finish()));
  }
  if (!*ended) co_return ToolOutcome::failed(script + " ended badly: " + ended->error_text());

  const std::string output = out.finish();
  const std::string errors = err.finish();
  const std::int32_t code = (*ended)->code;
  if (code != 0) {
    ToolOutcome exited = ToolOutcome::failed(script + " exited " + std::to_string(code) + ". " +
                                             combined_output(output, errors) + " (this skill's files are in " +
                                             folder_text + ")");
    exited.content = json::Value{{"skill_dir", folder_text}};
    co_return exited;
  }
  co_return ToolOutcome::success(
      json::Value{{"exit_code", 0}, {"output", output}, {"skill_dir", folder_text}, {"stderr", errors}});
}

}  // namespace skill
