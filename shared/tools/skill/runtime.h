// The runtime probe: which program starts a working Python, Node, Bash or PowerShell interpreter here,
// that program's version line, and the report of all four that `machine_info` gives. Used by the
// machine-facts tool and the skill run tool. Thread safety: async operations on the shared runtime
// that share nothing; any number may run at once. Nothing is remembered between calls.
//
//   std::optional<std::string> python = co_await skill::find_runtime(skill::ScriptKind::python);
//   json::Value report = co_await skill::runtime_report(10s);   // {"Node.js":{"installed":false},...}
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"

namespace skill {

// The kinds of script, in the order of the report.
enum class ScriptKind { python = 0, node = 1, bash = 2, powershell = 3 };

// "Python 3", "Node.js", "bash", "PowerShell 7".
std::string_view runtime_label(ScriptKind kind);

// The first candidate of `kind` (Python: python3, then python; Node: node; Bash: bash; PowerShell:
// pwsh) that, started with the one argument --version, all three streams on the null device and `PATH`
// from machine::search_path() when there is one, exits with code 0 within `limit` (by default the skill
// probe limit of runtime::timings()). Its name as listed (not a path), or none. A candidate still running at the
// limit is left running.
boost::asio::awaitable<std::optional<std::string>> find_runtime(ScriptKind kind);
boost::asio::awaitable<std::optional<std::string>> find_runtime(ScriptKind kind, std::chrono::steady_clock::duration limit);

// The first line of what `program --version` prints (standard output when it printed anything, else
// standard error), decoded lossily as UTF-8, without its line end, trimmed; none when it could not be
// started, did not finish within `limit`, or printed nothing.
boost::asio::awaitable<std::optional<std::string>> runtime_version(std::string program,
                                                                   std::chrono::steady_clock::duration limit);

// The first line of `output` as runtime_version() takes it; none for empty output.
std::optional<std::string> version_line(std::string_view output);

// {label: {"installed": false}} or {label: {"installed": true, "version": text or null}} for the four
// kinds, probed one after another, each wait limited to `limit`.
boost::asio::awaitable<json::Value> runtime_report(std::chrono::steady_clock::duration limit);

}  // namespace skill
