// The system call behind kit::fill_random, replaceable so that tests can make the random source fail.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kit::internal {

// Same contract as getrandom(2): bytes written, or -1 with errno set.
using RandomSource = ssize_t (*)(void* buf, std::size_t len, unsigned flags);

// Installs `source` for its lifetime and puts the previous one back afterwards. Tests only.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace kit::internal
