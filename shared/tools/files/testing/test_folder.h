// The shared fixture of the file tools' tests: a fresh temporary folder, chosen as the folder of a workspace
// of its own, with an empty record of reads; everything is removed when the test ends. `FileToolsTest`
// calls the tools in that place. Only tests include this.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "shared/tools/files/files.h"
#include "shared/tools/files/internal/reads.h"
#include "shared/workspace/workspace.h"

namespace files::testing {

class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-files-XXXXXX").string();
    path_ = std::filesystem::path(::mkdtemp(pattern.data()));
    workspace_.set_chosen_folder(path_);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  workspace::Workspace& workspace() { return workspace_; }
  ReadRecords& reads() { return reads_; }
  Place place() { return Place{workspace_, reads_}; }

  // Writes `bytes` to `name` in the folder (making parents) and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    auto path = path_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // The bytes of `name` in the folder; "<missing>" when it cannot be opened.
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
  workspace::Workspace workspace_{std::nullopt};
  ReadRecords reads_;
};

// A test of the file tools: each call runs in the test's own folder and record of reads.
class FileToolsTest : public ::testing::Test {
 protected:
  tools::ToolOutcome read_file(tools::Args args) { return files::read_file(folder_.place(), std::move(args)); }
  tools::ToolOutcome write_file(tools::Args args) { return files::write_file(folder_.place(), std::move(args)); }
  tools::ToolOutcome edit_file(tools::Args args) { return files::edit_file(folder_.place(), std::move(args)); }
  tools::ToolOutcome find_files(tools::Args args) { return files::find_files(folder_.place(), std::move(args)); }
  tools::ToolOutcome search_files(tools::Args args) { return files::search_files(folder_.place(), std::move(args)); }
  void remember_read(int64_t conversation, const std::filesystem::path& key) {
    folder_.reads().remember(conversation, key);
  }
  bool was_read(int64_t conversation, const std::filesystem::path& key) {
    return folder_.reads().was_read(conversation, key);
  }

  TestFolder folder_;
};

}  // namespace files::testing
