#include "base/runtime/allocator.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace runtime {
namespace {

// A sanitizer brings an allocator of its own, which takes no such setting and is not what mallinfo2 counts; g++ and
// clang name the sanitizers apart.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
constexpr bool kOwnAllocator = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kOwnAllocator = false;
#endif

// Where each block goes, so that the compiler keeps every allocation and free.
void* volatile kept;

// Bytes the allocator holds in blocks mapped apart from its arenas.
std::size_t mapped_bytes() { return ::mallinfo2().hblkhd; }

// After a worker thread frees a 4 MiB block (as it frees a large browser message), a later block at or above the
// threshold is still mapped apart (when the arena's free top cannot hold it), so its memory goes back to the system
// when it is freed; smaller ones stay in the arenas.
TEST(Allocator, AFreedLargeBlockDoesNotRaiseTheMmapThreshold) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is in use";
  fix_mmap_threshold();
  std::thread([] {
    kept = std::malloc(4 << 20);
    std::free(kept);
  }).join();
  const struct Case {
    std::size_t bytes;
    bool mapped;
  } cases[] = {{1 << 20, true}, {kMmapThreshold, true}, {kMmapThreshold / 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ::malloc_trim(0);  // a block that fits in the free top of the arena comes from there, mapped or not
    const std::size_t before = mapped_bytes();
    kept = std::malloc(c.bytes);
    const std::size_t held = mapped_bytes() - before;
    std::free(kept);
    if (c.mapped) {
      EXPECT_GE(held, c.bytes);
      EXPECT_EQ(mapped_bytes(), before) << "freed, a mapped block goes back at once";
    } else {
      EXPECT_EQ(held, 0u);
    }
  }
}

// Space freed at the top of an arena stays with the process up to the trim threshold: six 64 KiB blocks (each below
// the mmap threshold) freed together leave their 384 KiB on top, where the next message of that size is made
// without a page fault. At glibc's default of 128 KiB all but that would go back to the system. mallinfo2 tells the
// top of the main arena only, and what other tests left in its bins could serve the blocks from elsewhere: the check
// runs in a fresh run of this executable (the threadsafe death-test style starts one).
TEST(Allocator, FreedSpaceUpToTheTrimThresholdStaysOnTopOfTheArena) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is in use";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fix_mmap_threshold();
        void* blocks[6];
        for (void*& b : blocks) {
          b = std::malloc(64 << 10);
          kept = b;
        }
        for (int i = 5; i >= 0; --i) std::free(blocks[i]);
        const std::size_t top = ::mallinfo2().keepcost;
        std::fprintf(stderr, "free on top: %zu bytes\n", top);
        std::exit(top >= std::size_t{6 * (64 << 10)} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "free on top");
}

}  // namespace
}  // namespace runtime
