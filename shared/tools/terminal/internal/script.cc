#include "shared/tools/terminal/internal/script.h"

#include "base/kit/text.h"

namespace terminal {
namespace {

// $1 folder, $2 command, $3 folder file. They are copied first and the positional parameters cleared, so the
// command starts like a fresh shell and a `set --` inside it cannot redirect the folder file.
constexpr const char* kWrapper =
    "__qel_file=$3\n"
    "__qel_command=$2\n"
    "cd -- \"$1\" || exit\n"
    "set --\n"
    "eval \"$__qel_command\"\n"
    "__qel_code=$?\n"
    "[ -z \"$__qel_file\" ] || pwd > \"$__qel_file\"\n"
    "exit \"$__qel_code\"\n";

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = kit::trim(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

std::vector<std::string> shell_arguments(std::string_view folder, std::string_view command,
                                         std::string_view folder_file) {
  return {kShell, "-c", kWrapper, "sh", std::string(folder), std::string(trim_end(command)), std::string(folder_file)};
}

}  // namespace terminal
