// The skill tools: `skill_install` puts a skill version's files, each checked against its digest, into a staging
// folder beside the version folder and moves it into place whole; `skill_run` runs one script of an installed
// version with the interpreter its kind needs, in a job with per-process limits, under a time limit, and answers
// with the tail of what it printed. Called by the tool dispatcher, on the call's own task.
// Thread safety: any number of calls may run at once from any thread of the runtime; installs of one version
// take turns on a lock of that version, nothing else is shared.
//
//   tools::ToolOutcome out = co_await skill::run(space, json::Value{{"skill", "pdf-tools"}, {"version", 3},
//                                                                   {"script", "bin/run.py"}, {"args", {"a.pdf"}}});
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "shared/tools/args.h"
#include "shared/tools/outcome.h"
#include "shared/workspace/workspace.h"

namespace skill {

// The memory limit of each process of a script's job, in bytes of data (RLIMIT_DATA). Its processor-time limit
// (RLIMIT_CPU) and the run's time limit are runtime::timings().skill.cpu_limit and .run_limit.
inline constexpr std::uint64_t kProcessMemoryLimit = 2'147'483'648;

// The `skill_install` tool. Answers {"files": n, "installed": true}, or {"already": true, "installed": true} when
// the version folder exists (also when another install of it finished first); every failure leaves neither the
// staging folder nor the version folder behind.
boost::asio::awaitable<tools::ToolOutcome> install(const workspace::Workspace& space, tools::Args args);

// The `skill_run` tool. Answers {"exit_code": 0, "output", "skill_dir", "stderr"} when the script exits with 0;
// `skill_missing` with {"skill_dir"} when the version is not installed; `failed` with {"skill_dir"} when the script
// exits with another code; other failures without content.
boost::asio::awaitable<tools::ToolOutcome> run(const workspace::Workspace& space, tools::Args args);

}  // namespace skill
