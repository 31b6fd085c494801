#include "base/kit/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/kit/files.h"
#include "base/kit/internal/random_source.h"
#include "base/kit/text.h"

namespace kit {
namespace {

std::atomic<internal::RandomSource> g_source{&::getrandom};

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  internal::RandomSource source = g_source.load();
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = source(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_text(errno));
    }
    if (n == 0) return error("the random source gave no bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> random_token(std::size_t bytes) {
  std::vector<std::uint8_t> drawn(bytes);
  if (auto s = fill_random(drawn); !s) return s.error();
  return hex_encode(drawn);
}

namespace internal {

ScopedRandomSource::ScopedRandomSource(RandomSource source) : previous_(g_source.exchange(source)) {}
ScopedRandomSource::~ScopedRandomSource() { g_source.store(previous_); }

}  // namespace internal
}  // namespace kit
