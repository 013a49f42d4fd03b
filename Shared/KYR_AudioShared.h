// Shared utilities exported for hosts: distance attenuation curves, strided copies between
// interleaved and planar data, clocks, sleep and a log sink, a spherical-to-Cartesian conversion,
// a small fast pseudo-random generator, block statistics, 16-bit resamplers, memory wrappers and
// clamps. The two attenuation curves have plain C names; the rest have type-encoded C++ names, so
// their parameter types are part of the interface. Nothing keeps state but the caller's generator.
#ifndef KYR_AUDIOSHARED_H
#define KYR_AUDIOSHARED_H

#include <stddef.h>
#include <stdint.h>

#include "KYRAudio_Export.h"

// State of the small fast generator; owned by the caller.
struct GIX_RNGContext
{
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint32_t d;
};

// Gain of a source at `distance` whose volume extends `radius`: 1 up to `min` from its surface,
// then 0.25 / sqrt(x^2 + 0.0625) with x running from 0 to 100 across [min, max], 0 beyond `max`.
KYRA_API float kyrAudioShared_CalculateInverseSquaredAttenuationQV7N(float distance, float radius, float min,
                                                                     float max);
// X / (A r^2 + B r + C), or 0 when the denominator is below 0.000001.
KYRA_API float kyrAudioShared_AttenuationCurve(float r, float X, float A, float B, float C);

// Gather dest[i] = src[i * stride] and scatter dest[i * stride] = src[i] for i below size; the
// arrays must not overlap.
KYRA_EXPORT void kyrAudioShared_strideCopy(float* dest, const float* src, size_t size, int stride);
KYRA_EXPORT void kyrAudioShared_strideCopyTo(float* dest, const float* src, size_t size, int stride);

// Sleeps for `ms` milliseconds.
KYRA_EXPORT void kyrAudioShared_Sleep(unsigned int ms);
// Clock readings: process CPU time on Android, the Mach absolute clock on macOS.
KYRA_EXPORT uint64_t kyrAudioShared_GetTimeMs();
KYRA_EXPORT uint64_t kyrAudioShared_GetTimeUs();
KYRA_EXPORT uint64_t kyrAudioShared_GetTimeClocks();
// Seconds of a count of kyrAudioShared_GetTimeClocks ticks.
KYRA_EXPORT double kyrAudioShared_ClocksToSeconds(long long Clocks);
// One formatted log line (Android log tag "kyrAudioShared"; standard output on macOS).
KYRA_EXPORT void kyrAudioShared_Log(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Elevation and azimuth in degrees to a vector of length `Distance`; azimuth 0 points to +z, 90 to
// +x, elevation 90 to +y.
KYRA_EXPORT void kyrAudioShared_EADtoXYZ(float Elevation, float Azimuth, float Distance, float* X, float* Y,
                                         float* Z);

// Seeds the generator; the same seed gives the same sequence.
KYRA_EXPORT void kyrAudioShared_RandSeed(GIX_RNGContext* x, uint32_t seed);
// Next value in [0, 1], both ends included.
KYRA_EXPORT float kyrAudioShared_Randf(GIX_RNGContext* x);

// Mean magnitude and root mean square of a block; 0 for an empty block.
KYRA_EXPORT float kyrAudioShared_CalculateAbsoluteAverage(const float* arrayIn, unsigned int arraySize);
KYRA_EXPORT float kyrAudioShared_CalculateRMS(const float* arrayIn, unsigned int arraySize);

// Nearest-lower-sample resampling between 16-bit and float blocks; output i takes input
// floor(i * NumIn / NumOut). Nothing happens when either count is 0 or less. Float samples
// outside [-1, 1] saturate to the 16-bit range, NaN becomes 0.
KYRA_EXPORT void kyrAudioShared_ResampleShortToFloat(const int16_t* sIn, int NumShorts, float* fOut,
                                                     int NumFloats);
KYRA_EXPORT void kyrAudioShared_ResampleFloatToShort(const float* fIn, int NumFloats, int16_t* sOut,
                                                     int NumShorts);

// Memory wrappers; the aligned block is released with kyrAudioShared_AlignedFree.
KYRA_EXPORT void* kyrAudioShared_Malloc(size_t size);
KYRA_EXPORT void* kyrAudioShared_AlignedMalloc(size_t size, size_t alignment);
KYRA_EXPORT void kyrAudioShared_Free(void* p);
KYRA_EXPORT void kyrAudioShared_AlignedFree(void* p);
KYRA_EXPORT void kyrAudioShared_Memset(void* p, int val, size_t size);
KYRA_EXPORT void kyrAudioShared_Memcpy(void* dst, void* src, size_t size);

// Raise d to min, then lower it to max (so min above max gives max).
KYRA_EXPORT float kyrAudioShared_ClampF(float d, float min, float max);
KYRA_EXPORT int kyrAudioShared_ClampI(int d, int min, int max);

#endif
