#include "shared/tools/terminal/internal/folders.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/kit/files.h"
#include "base/kit/text.h"

namespace terminal {
namespace fs = std::filesystem;
namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

struct PrivateFolder {
  std::mutex mutex;
  bool tried = false;
  fs::path path;
  std::string error;
};

PrivateFolder& private_state() {
  static PrivateFolder* state = new PrivateFolder;  // never destroyed: the exit hook reads it
  return *state;
}

void remove_private_folder() {
  PrivateFolder& state = private_state();
  std::lock_guard lock(state.mutex);
  if (state.path.empty()) return;
  std::error_code ec;
  fs::remove_all(state.path, ec);
  state.path.clear();
}

}  // namespace

std::string path_text(const fs::path& path) { return kit::utf8_lossy(path.native()); }

kit::Result<fs::path> resolve_directory(const fs::path& own, const fs::path& workspace, std::string_view argument) {
  const std::string_view trimmed = kit::trim(argument);
  if (trimmed.empty()) return is_folder(own) ? own : workspace;
  const fs::path given(trimmed);
  const fs::path joined = given.is_absolute() ? given : workspace / given;
  if (!is_folder(joined)) return kit::error(path_text(joined) + " is not a folder on this computer");
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return joined;
  return canonical;
}

kit::Result<fs::path> private_folder() {
  PrivateFolder& state = private_state();
  std::lock_guard lock(state.mutex);
  if (!state.tried) {
    state.tried = true;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    std::string pattern = (temp / "qel-shell-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      state.error = "the folder for terminal folder files could not be made: " + kit::errno_text(errno);
    } else {
      state.path = pattern;
      std::atexit(remove_private_folder);
    }
  }
  if (state.path.empty()) return kit::error(state.error);
  return state.path;
}

fs::path new_shell_file() {
  auto folder = private_folder();
  if (!folder) return {};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  char name[64];
  std::snprintf(name, sizeof name, "qel-shell-%ld-%llx.env", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(nanos < 0 ? 0 : nanos));
  return *folder / name;
}

fs::path folder_file_of(const fs::path& shell_file) {
  if (shell_file.empty()) return {};
  fs::path file = shell_file;
  file.replace_extension("cwd");
  return file;
}

kit::Status create_folder_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return kit::error(kit::errno_text(errno));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kit::error(kit::errno_text(errno));
  ::close(fd);
  return {};
}

std::optional<fs::path> take_folder_file(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  kit::Result<std::string> bytes = kit::read_file(file);
  remove_folder_file(file);
  if (!bytes || kit::utf8_lossy(*bytes) != *bytes) return std::nullopt;
  const std::string_view trimmed = kit::trim(*bytes);
  if (trimmed.empty()) return std::nullopt;
  fs::path folder(trimmed);
  if (!is_folder(folder)) return std::nullopt;
  return folder;
}

void remove_folder_file(const fs::path& file) {
  if (!file.empty()) ::unlink(file.c_str());
}

}  // namespace terminal
