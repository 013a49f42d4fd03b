// Counts heap allocations made on the current thread while a guard is open: malloc, calloc,
// realloc, posix_memalign, aligned_alloc, and through them the global operator new. The test
// executable's own definitions of those functions do the counting and hand the request to the C
// library. The sanitizer flavours replace the allocator themselves, so there the counting is
// compiled out and available() is false.
#pragma once

#include <stddef.h>

namespace kyrtest
{
class AllocationGuard
{
public:
    // Starts counting on this thread.
    AllocationGuard();
    // Stops counting.
    ~AllocationGuard();
    AllocationGuard(const AllocationGuard&) = delete;
    AllocationGuard& operator=(const AllocationGuard&) = delete;

    // Allocations on this thread since the guard opened.
    size_t count() const;

    // Whether this build can count at all.
    static bool available();
    // Why it cannot, for a test's skip message.
    static const char* unavailableReason();
};
} // namespace kyrtest
