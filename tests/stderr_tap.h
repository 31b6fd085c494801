// Collects what the process writes to standard error, from construction to destruction, in a file that can be
// read at any moment (unlike GoogleTest's capture, which must be stopped to be read, so that polling it loses
// what is written in between).
//
//   tests::StderrTap tap;
//   ... start what logs ...
//   EXPECT_TRUE(eventually([&] { return tap.shows("remote: a phone's connection ended: "); }));
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/temp_dir.h"

namespace tests {

class StderrTap {
 public:
  StderrTap() : file_(dir_.path() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;
  ~StderrTap() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

  // Everything written so far.
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(file_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool shows(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace tests
