// An inode flag (the file system's attribute, as `chattr` sets it) held on a file or folder for one test:
// append-only folders take new names but refuse removals and renames; an immutable file cannot be replaced.
// Tests run as root, where permissions refuse nothing: these flags are how they build such refusals.
//
//   tests::FileFlag append_only(folder, FS_APPEND_FL);
//   if (!append_only.held()) GTEST_SKIP() << "this file system has no append-only folders";
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace tests {

class FileFlag {
 public:
  // Sets `flag` (FS_APPEND_FL, FS_IMMUTABLE_FL) on `path`; held() tells whether that worked.
  FileFlag(const std::filesystem::path& path, int flag) : flag_(flag) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= flag_;
      held_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  FileFlag(const FileFlag&) = delete;
  FileFlag& operator=(const FileFlag&) = delete;
  // Clears the flag again, so that the test's folder can be removed.
  ~FileFlag() {
    int flags = 0;
    if (held_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~flag_;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int flag_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace tests
