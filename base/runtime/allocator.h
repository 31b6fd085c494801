// The C library allocator's settings for the program's process. The program's main calls it first, before any
// thread exists, and so do the benchmarks that stand for the program, so that they measure what it does. Call it
// once, early; it touches process-wide allocator state.
#pragma once

#include <cstddef>

namespace runtime {

// Blocks of at least this size are mapped apart from the arenas and unmapped as soon as they are freed, unless the
// free space at the top of their arena (kTrimThreshold at most) holds them.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;
// Free space at the top of an arena is given back to the system once there is more than this of it.
inline constexpr std::size_t kTrimThreshold = 512 * 1024;

// Fixes glibc's mmap threshold at kMmapThreshold. Left alone, the threshold rises to the size of the largest mapped
// block freed so far (up to 32 MiB): after one browser message of 2 MB is freed, the next ones come from the arenas
// of the worker threads that read them, where freed space stays with the process rather than going back to the
// system. A page flooding its tab with 2 MB addresses left some 60 MB behind that way after the tab closed. Smaller
// blocks are untouched. The trim threshold, which glibc would raise alongside, is fixed at kTrimThreshold: at its
// default (the mmap threshold's 128 KiB) a thread that frees one 60 KB message while the next is being made gives the
// arena's top back and takes it again with a page fault for every page, message after message, which cost a phone's
// stream and downloads a tenth of their speed. Under a sanitizer, whose allocator is its own, this does nothing.
void fix_mmap_threshold();

}  // namespace runtime
