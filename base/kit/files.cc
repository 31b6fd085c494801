#include "base/kit/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kit {
namespace {

// Writes all of `bytes` over the file at `path` (created or truncated), flushing it to disk when `sync`;
// errno_text on failure.
Status write_whole(const std::filesystem::path& path, std::string_view bytes, bool sync, unsigned mode = 0666) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return error(errno_text(errno));
  if (int e = write_all(fd, bytes); e != 0) {
    ::close(fd);
    return error(errno_text(e));
  }
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return error(errno_text(e));
  }
  if (::close(fd) != 0) return error(errno_text(errno));
  return {};
}

// Whether `folder` refuses to let names go (append-only or immutable, as `chattr` sets them): there a file can
// be added but never renamed over another or removed again. A file system without such flags refuses nothing.
bool refuses_removals(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool refuses = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  ::close(fd);
  return refuses;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return error(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(path, bytes, false);
}

std::string errno_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string errno_text(const std::error_code& code) { return errno_text(code.value()); }

Status write_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::filesystem::path parent = path.parent_path();
  if (!path.has_filename() || parent.empty()) return error("a file with no directory");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return error(errno_text(ec));
  // The rename would be refused there, and the partial file could not be removed after it: make none.
  if (refuses_removals(parent)) return error(errno_text(EPERM));
  std::filesystem::path partial = path;
  partial.replace_extension("partial");
  // A partial file left by an earlier failure may carry wider permissions: start from a new one.
  ::unlink(partial.c_str());
  if (auto written = write_whole(partial, bytes, true, mode); !written) {
    ::unlink(partial.c_str());
    return written;
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(partial.c_str());
    return error(errno_text(e));
  }
  return {};
}

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void flush_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kit
