#include "platform/process/internal/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace proc::internal {
namespace {

bool read_small_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  out.clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return !out.empty();
}

bool next_number(const char*& p, const char* end, pid_t& value) {
  while (p < end && *p == ' ') ++p;
  auto [q, ec] = std::from_chars(p, end, value);
  if (ec != std::errc()) return false;
  p = q;
  return true;
}

}  // namespace

std::optional<Stat> parse_stat(const std::string& text) {
  // "pid (comm) state ppid pgrp session ..."; comm ends at the last ')'.
  Stat s;
  const char* p = text.data();
  const char* end = p + text.size();
  if (!next_number(p, end, s.pid)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  p = text.data() + close + 1;
  while (p < end && *p == ' ') ++p;
  if (p >= end) return std::nullopt;
  s.state = *p++;
  if (!next_number(p, end, s.ppid) || !next_number(p, end, s.pgid) || !next_number(p, end, s.sid)) {
    return std::nullopt;
  }
  s.start = parse_start_time(text).value_or(0);
  return s;
}

std::optional<Stat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  return parse_stat(text);
}

std::optional<unsigned long long> parse_start_time(const std::string& text) {
  // After the command name: state (field 3), then numbers up to the start time (field 22).
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = text.data() + close + 1;
  const char* end = text.data() + text.size();
  for (int field = 3; field < 22; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  unsigned long long ticks = 0;
  auto [q, ec] = std::from_chars(p, end, ticks);
  if (ec != std::errc() || (q != end && *q != ' ' && *q != '\n')) return std::nullopt;
  return ticks;
}

std::optional<unsigned long long> read_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  return parse_start_time(text);
}

std::vector<Stat> read_all() {
  std::vector<Stat> all;
  DIR* dir = ::opendir("/proc");
  if (!dir) return all;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = e->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    auto [q, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || q != end || pid <= 0) continue;
    if (auto s = read_stat(pid)) all.push_back(*s);
  }
  ::closedir(dir);
  return all;
}

std::optional<std::string> read_exe(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace proc::internal
