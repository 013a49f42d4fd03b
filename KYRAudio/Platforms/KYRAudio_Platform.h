// Platform layer: clock, log sink and the 16-byte aligned sample allocator with its alignment
// test. One implementation per platform (KYRAudio_Android.cpp, KYRAudio_MacOS.cpp); the Android
// build exports all five.
#ifndef KYRAUDIO_PLATFORM_H
#define KYRAUDIO_PLATFORM_H

#include <stdint.h>

#include "KYRAudio_Export.h"

#if defined(KYR_PLATFORM_ANDROID)
#define KYRA_PLATFORM_API KYRA_EXTERN_C KYRA_EXPORT
#else
#define KYRA_PLATFORM_API KYRA_EXTERN_C
#endif

KYRA_PLATFORM_API int64_t kyrAudioInternal_GetClocks(void);
KYRA_PLATFORM_API int64_t kyrAudioInternal_GetClocksPerSecond(void);
KYRA_PLATFORM_API void kyrAudioInternal_Log(const char* functionName, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
KYRA_PLATFORM_API float* zv_AllocSamples(int NumSamples);
KYRA_PLATFORM_API void zv_FreeSamples(float* Samples);

#ifdef __cplusplus
#include <string.h>

// zv_AllocSamples with every sample set to zero; null when the allocation fails.
inline float* zv_AllocZeroedSamples(int NumSamples)
{
    float* p = zv_AllocSamples(NumSamples);
    if (p != nullptr && NumSamples > 0) memset(p, 0, sizeof(float) * static_cast<size_t>(NumSamples));
    return p;
}

// zv_FreeSamples, then the pointer is null; a null pointer is accepted.
inline void zv_ReleaseSamples(float*& Samples)
{
    zv_FreeSamples(Samples);
    Samples = nullptr;
}

// Whether p lies on a 16-byte boundary, as the sample allocator's blocks do: the alignment the
// SIMD kernels' aligned paths and the public calls' power-of-two blocks ask for. Internal to each
// translation unit, so the kernels' second instruction-set copy keeps its own.
static inline bool zv_IsAligned16(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 15u) == 0;
}

// Where the Android allocator places the first sample for a raw block at address raw: the next
// 16-byte boundary at least 4 bytes above raw (raw + 4 .. raw + 19), leaving room for the header
// word that stores raw just below the samples.
inline uintptr_t zv_FirstSampleAddress(uintptr_t raw)
{
    return ((raw + 3) & ~static_cast<uintptr_t>(15)) + 16;
}
#endif

#if defined(KYR_PLATFORM_MACOS) && defined(__cplusplus)
// The process-wide Mach timebase (nanoseconds per tick = numer / denom), read from the system once
// and shared by every clock of the library.
struct KyrMachTimebase
{
    uint32_t numer;
    uint32_t denom;
};
const KyrMachTimebase& kyrAudioInternal_MachTimebase();
#endif

#endif
