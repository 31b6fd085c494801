// The edit_file tool: replaces an exact text or a range of lines of an existing text file.
#include <string>
#include <variant>

#include "shared/tools/files/files.h"
#include "shared/tools/files/internal/args.h"
#include "shared/tools/files/internal/edits.h"
#include "shared/tools/files/internal/paths.h"
#include "shared/tools/files/internal/reads.h"
#include "shared/tools/files/internal/replace.h"
#include "shared/tools/files/internal/text.h"

namespace files {

tools::ToolOutcome edit_file(const Place& place, tools::Args args) {
  auto read = read_args<EditArgs>(std::move(args));
  if (!read) return tools::ToolOutcome::bad_arguments(read.error_text());
  const EditArgs& a = *read;

  if (a.start_line != 0 && !a.find.empty()) {
    return tools::ToolOutcome::bad_arguments(
        "give a line range or text to find, not both: they are two ways of saying which part to change");
  }
  if (a.start_line == 0 && a.find.empty()) {
    return tools::ToolOutcome::bad_arguments(
        "give the exact text to replace in find, or a line range in start_line and end_line");
  }
  const auto workspace = place.workspace.chosen_folder();
  auto path = resolve_path(workspace, a.path);
  if (!path) return tools::ToolOutcome::bad_arguments(path.error_text());
  auto text_or = read_text(*path);
  if (auto* failure = std::get_if<tools::ToolOutcome>(&text_or)) return std::move(*failure);
  const std::string& text = std::get<std::string>(text_or);

  const std::string shown = display_path(workspace, *path);
  const std::string hash = content_hash(text);
  if (!a.expect_hash.empty() && a.expect_hash != hash) {
    return tools::ToolOutcome::bad_arguments(shown + " has changed since it was read (it was " + a.expect_hash +
                                             ", it is now " + hash +
                                             "). Read it again and write the edit against what is in it now.");
  }
  const auto key = read_key(*path);
  const LineEnding style = detect_line_ending(text);

  Replaced edited;
  if (!a.find.empty()) {
    auto replaced = replace_text(text, a.find, a.replace, a.all, style);
    if (!replaced) return tools::ToolOutcome::bad_arguments(replaced.error_text() + " in " + shown);
    edited = std::move(*replaced);
  } else {
    auto replaced = replace_lines(text, a.start_line, a.end_line, a.replace, style);
    if (!replaced) return tools::ToolOutcome::bad_arguments(replaced.error_text());
    edited = std::move(*replaced);
  }
  if (edited.text == text) {
    return tools::ToolOutcome::bad_arguments(
        "that change would leave the file exactly as it is, so nothing was written");
  }
  if (auto written = replace_file(*path, edited.text); !written) {
    return tools::ToolOutcome::failed(shown + " could not be written: " + written.error_text());
  }
  // Only an edit that went through counts as a read: a refused one must not open the way for write_file.
  place.reads.remember(a.conversation, key);

  json::Value content = json::Value::object();
  content["hash"] = content_hash(edited.text);
  content["lines"] = count_lines(edited.text);
  content["path"] = shown;
  content["replacements"] = edited.replacements;
  return tools::ToolOutcome::success(std::move(content));
}

}  // namespace files
