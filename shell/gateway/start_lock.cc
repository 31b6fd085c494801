#include "shell/gateway/start_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/kit/text.h"

namespace gateway {
namespace fs = std::filesystem;
namespace {

std::optional<std::uint32_t> holder(const fs::path& lock_dir) {
  std::ifstream in(lock_dir / "pid", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view s = kit::trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return pid;
}

}  // namespace

bool lock_is_stale(const fs::path& lock_dir, std::chrono::seconds max_age,
                   const std::function<bool(std::uint32_t)>& pid_alive) {
  if (auto pid = holder(lock_dir); pid && !pid_alive(*pid)) return true;
  struct stat st {};
  if (::stat(lock_dir.c_str(), &st) != 0) return true;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto now = std::chrono::system_clock::now();
  if (modified > now) return true;
  return now - modified > max_age;
}

std::optional<StartLock> StartLock::take(const fs::path& data_dir, std::chrono::seconds max_age,
                                         const std::function<bool(std::uint32_t)>& pid_alive) {
  fs::path dir = data_dir / "starting.lock";
  auto create = [&] { return ::mkdir(dir.c_str(), 0700) == 0; };
  bool created = create();
  if (!created && lock_is_stale(dir, max_age, pid_alive)) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    created = create();
  }
  if (!created) return std::nullopt;
  std::ofstream(dir / "pid", std::ios::binary | std::ios::trunc) << ::getpid();
  return StartLock(dir);
}

StartLock::~StartLock() {
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace gateway
