// The write_file tool: creates a text file or replaces one whole, guarded by the record of files read.
#include <cerrno>
#include <string>
#include <system_error>
#include <variant>

#include "base/kit/files.h"
#include "shared/tools/files/files.h"
#include "shared/tools/files/internal/args.h"
#include "shared/tools/files/internal/paths.h"
#include "shared/tools/files/internal/reads.h"
#include "shared/tools/files/internal/replace.h"
#include "shared/tools/files/internal/text.h"

namespace files {
namespace {

namespace fs = std::filesystem;

// Most bytes of `content` one call writes.
constexpr size_t kMaxWriteBytes = 4194304;

// True when the path's last component is not a name a file can have: the path ends in a separator, or its
// last component is `.` or `..`.
bool names_a_folder(const fs::path& path) {
  if (!path.has_filename()) return true;
  const fs::path name = path.filename();
  return name == "." || name == "..";
}

}  // namespace

tools::ToolOutcome write_file(const Place& place, tools::Args args) {
  auto read = read_args<WriteArgs>(std::move(args));
  if (!read) return tools::ToolOutcome::bad_arguments(read.error_text());
  const WriteArgs& a = *read;

  if (a.content.size() > kMaxWriteBytes) {
    return tools::ToolOutcome::bad_arguments("that is " + std::to_string(a.content.size()) +
                                             " bytes, and one call writes at most " +
                                             std::to_string(kMaxWriteBytes) + ". Write it in parts.");
  }
  const auto workspace = place.workspace.chosen_folder();
  auto path = resolve_path(workspace, a.path);
  if (!path) return tools::ToolOutcome::bad_arguments(path.error_text());
  // A path that ends in a separator, `.` or `..` names a folder, never a file: refused before any folder
  // is made for it, with the system's answer to opening such a path for writing.
  if (names_a_folder(*path)) {
    return tools::ToolOutcome::failed(display_path(workspace, *path) + " could not be written: " + kit::errno_text(EISDIR));
  }

  bool created_folder = false;
  const fs::path parent = path->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        return tools::ToolOutcome::failed(path_text(parent) + " could not be made: " +
                                          kit::errno_text(ec));
      }
      created_folder = true;
    }
  }

  bool created = true;
  std::error_code ec;
  auto status = fs::status(*path, ec);
  // A pipe or a device is not a file to replace: opening a pipe would wait for a reader.
  if (!ec && fs::exists(status) && !fs::is_directory(status) && !fs::is_regular_file(status)) {
    return tools::ToolOutcome::bad_arguments(path_text(*path) + " is not a file on this computer");
  }
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    if (!a.expect_hash.empty()) {
      auto text_or = read_text(*path);
      if (auto* failure = std::get_if<tools::ToolOutcome>(&text_or)) return std::move(*failure);
      std::string now = content_hash(std::get<std::string>(text_or));
      if (now != a.expect_hash) {
        return tools::ToolOutcome::bad_arguments(
            display_path(workspace, *path) + " has changed since it was read (it was " + a.expect_hash +
            ", it is now " + now + "). Read it again, so that what somebody else did to it is not written over.");
      }
    }
    if (a.conversation != 0 && !place.reads.was_read(a.conversation, read_key(*path))) {
      return tools::ToolOutcome::bad_arguments(
          display_path(workspace, *path) +
          " already exists and has not been read in this conversation. Read it first, so that what is in it "
          "is not lost; use edit_file to change part of it, or write it again once you have seen it.");
    }
    created = false;
  }

  if (auto written = replace_file(*path, a.content); !written) {
    return tools::ToolOutcome::failed(display_path(workspace, *path) + " could not be written: " + written.error_text());
  }
  json::Value content = json::Value::object();
  content["bytes"] = a.content.size();
  content["created"] = created;
  content["created_folder"] = created_folder;
  content["hash"] = content_hash(a.content);
  content["path"] = display_path(workspace, *path);
  return tools::ToolOutcome::success(std::move(content));
}

}  // namespace files
