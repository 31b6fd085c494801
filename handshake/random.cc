#include "handshake/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "handshake/internal/random_source.h"
#include "shared/kit/files.h"

namespace handshake {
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
      return HandshakeError::randomness(kit::errno_text(errno));
    }
    if (n == 0) return HandshakeError::randomness("the random source gave no bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace internal {

ScopedRandomSource::ScopedRandomSource(RandomSource source) : previous_(g_source.exchange(source)) {}
ScopedRandomSource::~ScopedRandomSource() { g_source.store(previous_); }

}  // namespace internal
}  // namespace handshake
