#pragma once

// What the process's allocator holds, for the tests that hold the supervisor's memory steady.

#include <cstddef>

// The allocator's own figures mean something only with glibc's allocator, not with the one a
// sanitizer puts in its place.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
#define ORLO_GLIBC_HEAP_FIGURES 1
#endif
#else
#define ORLO_GLIBC_HEAP_FIGURES 1
#endif
#endif

#ifdef ORLO_GLIBC_HEAP_FIGURES
#include <fstream>
#include <malloc.h>
#include <string>

namespace orlo::test {

// What glibc's allocator holds from the system: its heaps, in use or not, and its mapped blocks.
inline std::size_t held_allocator_bytes() {
    const struct mallinfo2 heap = mallinfo2();
    return heap.arena + heap.hblkhd;
}

// The process's anonymous memory (heaps, thread stacks) as the system counts it: what a day in
// the tray would see grow.
inline std::size_t anonymous_memory_bytes() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Anonymous:", 0) == 0) {
            return std::stoul(line.substr(10)) * 1024;
        }
    }
    return 0;
}

} // namespace orlo::test
#endif
