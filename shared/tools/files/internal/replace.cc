#include "shared/tools/files/internal/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "base/kit/files.h"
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

// Writes `bytes` over the file itself: truncated, then written. Opened without waiting, so that a pipe with
// no reader fails at once ("No such device or address") instead of hanging; the writes then wait as usual.
kit::Status write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_error(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

// True for the errors that say the folder or the file system does not allow what the sibling needs. Others
// (a full disk, a quota, too many open files) would cut the file short in place as well: they are answered.
bool refused_here(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case EBUSY:
    case EXDEV:
    case ENOTSUP:
      return true;
    default:
      return false;
  }
}

// True when this process may open the file at `path` for writing.
bool writable(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Copies the extended attributes of the file at `from` (ACLs and security labels among them) to `to`;
// false when one of them could not be set.
bool copy_attributes(const fs::path& from, int to) {
  std::vector<char> names;
  for (;;) {
    ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // a file system without them has none to keep
    if (size == 0) return true;
    names.resize(static_cast<size_t>(size));
    size = ::listxattr(from.c_str(), names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<size_t>(size));
      break;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile, so ask again
  }
  std::vector<char> value;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
    if (size < 0 && errno == ENODATA) continue;  // removed since it was listed
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    size = ::getxattr(from.c_str(), name, value.data(), value.size());
    if (size < 0) return false;
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(size), 0) != 0) return false;
  }
  return true;
}

// Gives the new file `fd` the owner, group, extended attributes and mode of the file it replaces; false
// when any of them cannot be had (another user's file, for a process that may not give files away).
// The mode comes last: a change of owner drops the set-user-ID bits, and it sets the ACL mask consistently.
bool keep_attributes(int fd, const fs::path& original, const struct stat& st) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    return false;
  }
  if (!copy_attributes(original, fd)) return false;
  return ::fchmod(fd, st.st_mode & 07777) == 0;
}

}  // namespace

kit::Status replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = write_target(path);
  struct stat st {};
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return write_in_place(target, bytes);
    // A rename would leave the file's other names on the old content.
    if (st.st_nlink > 1) return write_in_place(target, bytes);
    exists = true;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }
  // Where the folder refuses the sibling, or it cannot be renamed over the file or given what the file has,
  // an existing file this process may write is written in place; otherwise the first error is the answer.
  auto in_place_or = [&](int error_number) -> kit::Status {
    if (exists && refused_here(error_number) && writable(target)) return write_in_place(target, bytes);
    return os_error(error_number);
  };

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary name stays within the usual 255-byte limit for names.
  const std::string name = target.filename().native().substr(0, 200);
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folder / (name + "." + random_suffix() + ".partial");
    // A new file gets the usual mode (the umask applies); an existing one gets its own below.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return in_place_or(errno);
  }
  if (fd < 0) return os_error(EEXIST);

  auto discard = [&] {
    ::close(fd);
    ::unlink(temporary.c_str());
  };
  if (!write_all(fd, bytes)) {
    int err = errno;
    discard();
    return os_error(err);
  }
  if (exists && !keep_attributes(fd, target, st)) {
    int err = errno;
    discard();
    return in_place_or(err);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    discard();
    return os_error(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return os_error(err);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // For example a file mounted on its own, or another user's file in a folder with the sticky bit.
    int err = errno;
    ::unlink(temporary.c_str());
    return in_place_or(err);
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
