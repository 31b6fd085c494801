#include "shared/tools/files/internal/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "shared/kit/files.h"
#include "shared/tools/files/internal/paths.h"

namespace files {
namespace {

namespace fs = std::filesystem;

// The file that a write to `path` lands in: `path` itself, or what its link names.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  auto canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  // A link to nothing yet: the write creates what it names.
  auto named = fs::read_symlink(path, ec);
  if (ec) return path;
  return named.is_absolute() ? named : path.parent_path() / named;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

kit::Error os_error(int error_number) { return kit::error(kit::errno_text(error_number)); }

// Writes over a file that is not a regular one (a device, a pipe) in place: renaming a new file over it
// would put a plain file where the device was.
kit::Status write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace

kit::Status replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = write_target(path);
  struct stat st {};
  bool keep_mode = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return write_in_place(target, bytes);
    keep_mode = true;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary name stays within the usual 255-byte limit for names.
  const std::string name = target.filename().native().substr(0, 200);
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folder / (name + "." + random_suffix() + ".partial");
    // A new file gets the usual mode (the umask applies); an existing one gets its own below.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd < 0) return os_error(EEXIST);

  auto give_up = [&](int error_number) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return os_error(error_number);
  };
  if (!write_all(fd, bytes)) return give_up(errno);
  if (keep_mode) {
    // The owner is kept where this process may set it; otherwise the file becomes this user's, as a
    // file this user creates would.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
    if (::fchmod(fd, st.st_mode & 07777) != 0) return give_up(errno);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return os_error(err);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return os_error(err);
  }
  // Make the rename itself durable; a folder that cannot be synced does not undo the write.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace files
