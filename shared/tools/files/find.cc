// The find_files tool: files under a folder whose paths match a glob, as the walker keeps them.
#include <algorithm>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/kit/text.h"
#include "base/search/glob.h"
#include "base/search/walk.h"
#include "shared/tools/files/files.h"
#include "shared/tools/files/internal/args.h"
#include "shared/tools/files/internal/paths.h"

namespace files {
namespace {

// Most paths in one answer.
constexpr size_t kMaxFound = 500;

struct FindArgs {
  std::string pattern;
  std::string folder;
};

kit::Status read_into(const json::Value& value, FindArgs& out) {
  json::Record r(value, "Args");
  r.required("pattern", out.pattern).optional("folder", out.folder);
  return r.finish();
}

// Matches each file on the walker's threads; collects them in walk order on the caller's.
class Finder : public search::Visitor {
 public:
  Finder(const search::Glob& glob, const std::optional<std::filesystem::path>& workspace)
      : glob_(glob), workspace_(workspace) {}

  std::unique_ptr<search::Found> process(const search::Entry& file) override {
    if (glob_.matches(file.relative) || glob_.matches(file.path)) return std::make_unique<search::Found>();
    return nullptr;
  }

  bool visit(const search::Entry& entry, std::unique_ptr<search::Found> found) override {
    if (entry.type != search::EntryType::file || !found) return true;
    if (files_.size() >= kMaxFound) {
      more_ = true;
      return false;
    }
    files_.push_back(display_path(workspace_, std::filesystem::path(entry.path)));
    return true;
  }

  std::vector<std::string>& files() { return files_; }
  bool more() const { return more_; }

 private:
  const search::Glob& glob_;
  const std::optional<std::filesystem::path>& workspace_;
  std::vector<std::string> files_;
  bool more_ = false;
};

}  // namespace

tools::ToolOutcome find_files(const Place& place, tools::Args args) {
  auto read = read_args<FindArgs>(args);
  if (!read) return tools::ToolOutcome::bad_arguments(read.error_text());
  std::string_view pattern = kit::trim(read->pattern);
  if (pattern.empty()) return tools::ToolOutcome::bad_arguments("give the pattern to look for in pattern");
  const auto workspace = place.workspace.chosen_folder();
  auto folder = resolve_folder(workspace, read->folder);
  if (!folder) return tools::ToolOutcome::bad_arguments(folder.error_text());
  auto glob = search::Glob::compile(pattern, {});
  if (!glob) return tools::ToolOutcome::bad_arguments("that pattern could not be read: " + glob.error_text());

  Finder finder(*glob, workspace);
  search::walk(folder->string(), {}, finder);
  std::vector<std::string>& found = finder.files();
  std::sort(found.begin(), found.end());

  json::Value content = json::Value::object();
  content["count"] = found.size();
  content["files"] = std::move(found);
  content["more"] = finder.more();
  return tools::ToolOutcome::success(std::move(content));
}

}  // namespace files
