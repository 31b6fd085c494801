#include "base/runtime/select.h"

#include <random>

namespace runtime::internal {

void shuffle_indices(size_t* first, size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(first, first + n, rng);
}

}  // namespace runtime::internal
