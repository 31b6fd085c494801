// The search_files tool: lines that match a regular expression in the files under a folder, in walk order.
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/kit/text.h"
#include "base/search/glob.h"
#include "base/search/lines.h"
#include "base/search/regex.h"
#include "base/search/walk.h"
#include "shared/tools/files/files.h"
#include "shared/tools/files/internal/args.h"
#include "shared/tools/files/internal/paths.h"

namespace files {
namespace {

// Most matching lines in one answer.
constexpr size_t kMaxMatches = 200;

struct SearchArgs {
  std::string pattern;
  std::string folder;
  std::string glob;
  bool ignore_case = false;
};

kit::Status read_into(const json::Value& value, SearchArgs& out) {
  json::Record r(value, "Args");
  r.required("pattern", out.pattern)
      .optional("folder", out.folder)
      .optional("glob", out.glob)
      .optional("ignore_case", out.ignore_case);
  return r.finish();
}

struct Line {
  uint64_t number;
  std::string text;
};

// The matching lines of one file, at most as many as one answer can hold.
struct FileLines : search::Found, search::LineSink {
  explicit FileLines(const std::atomic<bool>& done) : done_(done) {}
  std::vector<Line> lines;
  size_t size = sizeof(FileLines);
  size_t bytes() const override { return size; }
  bool matched(uint64_t number, std::string_view line) override {
    std::string_view text = kit::trim_end(line);
    lines.push_back({number, std::string(text)});
    size += sizeof(Line) + text.size();
    return lines.size() < kMaxMatches;
  }
  bool abandoned() const override { return done_.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>& done_;
};

// Searches files on the walker's threads; collects their lines in walk order on the caller's.
class Searcher : public search::Visitor {
 public:
  Searcher(const search::Matcher& matcher, const search::Glob* glob,
           const std::optional<std::filesystem::path>& workspace)
      : matcher_(matcher), glob_(glob), workspace_(workspace) {}

  std::unique_ptr<search::Found> process(const search::Entry& file) override {
    if (glob_ && !glob_->matches(file.relative) && !glob_->matches(file.path)) return nullptr;
    thread_local search::LineSearcher searcher;
    thread_local std::string path;
    path.assign(file.path);
    if (done_.load(std::memory_order_relaxed)) return nullptr;
    auto found = std::make_unique<FileLines>(done_);
    // A file that cannot be read, or whose matching line is not UTF-8, keeps the lines found before.
    (void)searcher.search_file(path, matcher_, *found);
    if (found->lines.empty()) return nullptr;
    return found;
  }

  bool visit(const search::Entry& entry, std::unique_ptr<search::Found> found) override {
    if (matches_.size() >= kMaxMatches) {
      more_ = true;
      done_.store(true, std::memory_order_relaxed);  // files still being searched need not finish
      return false;
    }
    if (entry.type != search::EntryType::file || !found) return true;
    std::string shown = display_path(workspace_, std::filesystem::path(entry.path));
    for (Line& line : static_cast<FileLines&>(*found).lines) {
      if (matches_.size() >= kMaxMatches) break;
      files_.insert(shown);
      json::Value m = json::Value::object();
      m["file"] = shown;
      m["line"] = line.number;
      m["text"] = std::move(line.text);
      matches_.push_back(std::move(m));
    }
    return true;
  }

  json::Value answer() {
    json::Value content = json::Value::object();
    content["count"] = matches_.size();
    content["files"] = files_.size();
    content["matches"] = std::move(matches_);
    content["more"] = more_;
    return content;
  }

 private:
  const search::Matcher& matcher_;
  const search::Glob* glob_;
  const std::optional<std::filesystem::path>& workspace_;
  json::Value matches_ = json::Value::array();
  std::set<std::string> files_;
  bool more_ = false;
  std::atomic<bool> done_{false};
};

}  // namespace

tools::ToolOutcome search_files(const Place& place, tools::Args args) {
  auto read = read_args<SearchArgs>(args);
  if (!read) return tools::ToolOutcome::bad_arguments(read.error_text());
  const SearchArgs& a = *read;
  if (kit::trim(a.pattern).empty())
    return tools::ToolOutcome::bad_arguments("give the text or expression to look for in pattern");
  const auto workspace = place.workspace.chosen_folder();
  auto folder = resolve_folder(workspace, a.folder);
  if (!folder) return tools::ToolOutcome::bad_arguments(folder.error_text());
  auto matcher = search::RegexMatcher::compile(a.ignore_case ? "(?i)" + a.pattern : a.pattern);
  if (!matcher) return tools::ToolOutcome::bad_arguments("that expression could not be read: " + matcher.error_text());
  std::optional<search::Glob> glob;
  if (std::string_view g = kit::trim(a.glob); !g.empty()) {
    auto compiled = search::Glob::compile(g, {});
    if (!compiled) return tools::ToolOutcome::bad_arguments("that glob could not be read: " + compiled.error_text());
    glob = std::move(*compiled);
  }

  Searcher searcher(**matcher, glob ? &*glob : nullptr, workspace);
  search::walk(folder->string(), {.process_apart = true}, searcher);
  return tools::ToolOutcome::success(searcher.answer());
}

}  // namespace files
