// What the run tool needs to know about a script and its output: the kind of interpreter a script's file name
// asks for, and the text that failure messages quote from what the script printed. Used by the run tool.
// Thread safety: pure functions.
//
//   skill::script_kind("bin/Main.PY");          // ScriptKind::python
//   skill::combined_output("", " \n");          // "It printed nothing."
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/tools/skill/runtime.h"

namespace skill {

// The kind named by the extension of the path's file name (ASCII letters in any case): py → Python; js, mjs,
// cjs → Node; sh → Bash; ps1 → PowerShell. Nothing for no file name, "..", a name without a dot or whose only dot
// is its first character, an empty extension, one that is not valid UTF-8, or any other extension.
std::optional<ScriptKind> script_kind(const std::filesystem::path& path);

// What a failure message quotes: both texts when neither is blank ("{err}\n{out}"), else the one that is not
// blank, else "It printed nothing." Blank means only Unicode white space; a text is quoted whole, untrimmed.
std::string combined_output(std::string_view out, std::string_view err);

}  // namespace skill
