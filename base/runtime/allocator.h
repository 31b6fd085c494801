// The C library allocator's one setting for the program's process. The program's main calls it first, before any
// thread exists, and so do the benchmarks that stand for the program, so that they measure what it does. Call it
// once, early; it touches process-wide allocator state.
#pragma once

#include <cstddef>

namespace runtime {

// Blocks of at least this size are mapped apart from the arenas and unmapped as soon as they are freed.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;

// Fixes glibc's mmap threshold at kMmapThreshold. Left alone, the threshold rises to the size of the largest mapped
// block freed so far (up to 32 MiB): after one browser message of 2 MB is freed, the next ones come from the arenas
// of the worker threads that read them, where freed space stays with the process rather than going back to the
// system. A page flooding its tab with 2 MB addresses left some 60 MB behind that way after the tab closed. Smaller
// blocks are untouched. Under a sanitizer, whose allocator is its own, this does nothing.
void fix_mmap_threshold();

}  // namespace runtime
