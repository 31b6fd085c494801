// The state folder: the data folder in which the application keeps its files (browser-profile, browser-auth,
// ...). Start-up finds it once and hands it to the owners that need it; none when it found no data folder, and
// then every feature that needs a file says so when it is used. Thread safety: immutable after construction.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace browser {

class StateFolder {
 public:
  explicit StateFolder(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  // A fresh copy of the folder's path, or none.
  std::optional<std::filesystem::path> get() const { return path_; }

  // What the browser's features answer when there is none.
  static constexpr std::string_view kUnknown = "this installation does not know where it keeps its files";

 private:
  const std::optional<std::filesystem::path> path_;
};

}  // namespace browser
