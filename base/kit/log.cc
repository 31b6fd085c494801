#include "base/kit/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kit {

void log(std::string_view module, std::string_view text) {
  std::string line;
  line.reserve(module.size() + text.size() + 3);
  line.append(module).append(": ").append(text).push_back('\n');
  // One write is atomic for short lines; the lock keeps long ones whole among our own threads.
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kit
