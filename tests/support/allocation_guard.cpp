/*
 * Interposes the C library's allocation entry points so that guards can count calls per thread.
 * Each replacement runs note(), which adds to the thread's count only while tDepth is above zero,
 * then forwards to glibc. Blocks still come from glibc's heap, so free needs no replacement.
 */
#include "support/allocation_guard.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KYR_ALLOCATION_GUARD_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KYR_ALLOCATION_GUARD_OFF 1
#endif
#endif

namespace
{
// With initial-exec, access is a fixed offset from the thread pointer; a lazily allocated TLS
// block could call malloc from inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local int tDepth = 0; // open guards on this thread
__attribute__((tls_model("initial-exec"))) thread_local size_t tCount =
    0; // allocations counted since the outermost guard opened

[[maybe_unused]] inline void note()
{
    if (tDepth > 0) ++tCount;
}
} // namespace

namespace kyrtest
{
AllocationGuard::AllocationGuard()
{
    // Only the outermost guard clears the count, so a nested one continues the running total.
    if (tDepth++ == 0) tCount = 0;
}

AllocationGuard::~AllocationGuard()
{
    --tDepth;
}

size_t AllocationGuard::count() const
{
    return tCount;
}

bool AllocationGuard::available()
{
#if defined(KYR_ALLOCATION_GUARD_OFF)
    return false;
#else
    return true;
#endif
}

const char* AllocationGuard::unavailableReason()
{
    return "allocations are not counted under a sanitizer, which replaces malloc itself";
}
} // namespace kyrtest

#if !defined(KYR_ALLOCATION_GUARD_OFF)
// The C library's own entry points, which these definitions forward to (glibc).
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

extern "C" void* malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    note();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, size_t size)
{
    note();
    return __libc_realloc(p, size);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size)
{
    note();
    // __libc_memalign doesn't report these errors itself. An alignment of 24 fails because 24 & 23
    // is 16; the refused call has already been counted, and *out stays untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

extern "C" void* aligned_alloc(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
#endif
