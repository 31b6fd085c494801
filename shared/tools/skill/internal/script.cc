#include "shared/tools/skill/internal/script.h"

#include "base/kit/text.h"

namespace skill {

std::optional<ScriptKind> script_kind(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (extension.empty() || kit::utf8_lossy(extension) != extension) return std::nullopt;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "py") return ScriptKind::python;
  if (extension == "js" || extension == "mjs" || extension == "cjs") return ScriptKind::node;
  if (extension == "sh") return ScriptKind::bash;
  if (extension == "ps1") return ScriptKind::powershell;
  return std::nullopt;
}

std::string combined_output(std::string_view out, std::string_view err) {
  const bool out_blank = kit::trim(out).empty();
  const bool err_blank = kit::trim(err).empty();
  if (!out_blank && !err_blank) return std::string(err) + "\n" + std::string(out);
  if (!out_blank) return std::string(out);
  if (!err_blank) return std::string(err);
  return "It printed nothing.";
}

}  // namespace skill
