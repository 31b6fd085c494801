// The read_file tool: a window of lines of a text file, where it lies, and the whole file's hash.
#include <string>
#include <variant>

#include "shared/tools/files/files.h"
#include "shared/tools/files/internal/args.h"
#include "shared/tools/files/internal/paths.h"
#include "shared/tools/files/internal/reads.h"
#include "shared/tools/files/internal/text.h"

namespace files {
namespace {

// Lines in one answer when the call names no limit.
constexpr uint64_t kDefaultLines = 2000;
// Most bytes of the lines in one answer.
constexpr size_t kMaxReadBytes = 262144;

}  // namespace

tools::ToolOutcome read_file(const Place& place, tools::Args args) {
  auto read = read_args<ReadArgs>(std::move(args));
  if (!read) return tools::ToolOutcome::bad_arguments(read.error_text());
  const ReadArgs& a = *read;

  const auto workspace = place.workspace.chosen_folder();
  auto path = resolve_path(workspace, a.path);
  if (!path) return tools::ToolOutcome::bad_arguments(path.error_text());
  auto text_or = read_text(*path);
  if (auto* failure = std::get_if<tools::ToolOutcome>(&text_or)) return std::move(*failure);
  const std::string& text = std::get<std::string>(text_or);

  // Recorded before the window is looked at: a read past the end still counts as a read.
  place.reads.remember(a.conversation, read_key(*path));

  const uint64_t from = a.offset == 0 ? 1 : a.offset;
  const uint64_t limit = a.limit == 0 ? kDefaultLines : a.limit;
  LineWindow window = line_window(text, from, limit, kMaxReadBytes);
  if (window.total > 0 && from > window.total) {
    return tools::ToolOutcome::bad_arguments("that file has " + std::to_string(window.total) +
                                             " lines, so there is nothing at line " + std::to_string(from));
  }
  const uint64_t to = window.count == 0 ? from : from + window.count - 1;
  json::Value content = json::Value::object();
  content["content"] = std::move(window.content);
  content["from_line"] = from;
  content["hash"] = content_hash(text);
  content["more"] = to < window.total || window.cut;
  content["path"] = display_path(workspace, *path);
  content["to_line"] = to;
  content["total_lines"] = window.total;
  return tools::ToolOutcome::success(std::move(content));
}

}  // namespace files
