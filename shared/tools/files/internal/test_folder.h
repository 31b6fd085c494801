// The shared fixture of the file tools' tests: a fresh temporary folder, chosen as the workspace folder,
// with an empty record of reads; everything is removed when the test ends. Only tests include this.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "shared/tools/files/internal/reads.h"
#include "shared/workspace/internal/testing.h"
#include "shared/workspace/workspace.h"

namespace files {

class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-files-XXXXXX").string();
    path_ = std::filesystem::path(::mkdtemp(pattern.data()));
    workspace::set_chosen_folder(path_);
    forget_all_reads();
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    workspace::internal::reset_cache_for_testing();
    forget_all_reads();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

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
};

}  // namespace files
