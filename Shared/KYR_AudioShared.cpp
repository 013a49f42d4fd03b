#include "KYR_AudioShared.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <unistd.h>

#if defined(KYR_PLATFORM_ANDROID)
#include <android_log.h>
#include <malloc.h>
#elif defined(KYR_PLATFORM_MACOS)
#include "Platforms/KYRAudio_Platform.h"
#include <mach_time.h>
#else
#error "Define KYR_PLATFORM_ANDROID or KYR_PLATFORM_MACOS"
#endif

#include "KYRAudio_VeltraHQ_Types.h"

namespace
{
inline uint32_t rot(uint32_t v, int k)
{
    return (v << k) | (v >> (32 - k));
}

// One step of the small fast generator; the new d is its output.
inline uint32_t randStep(GIX_RNGContext* x)
{
    const uint32_t e = x->a - rot(x->b, 27);
    x->a = x->b ^ rot(x->c, 17);
    x->b = x->c + x->d;
    x->c = x->d + e;
    x->d = e + x->a;
    return x->d;
}

// Output index i of a resampling from numIn to numOut samples: floor(i * numIn / numOut), exact in
// 64-bit integers, so the last output reads at most input numIn - 1.
inline int64_t sourceIndex(int i, int numIn, int numOut)
{
    return static_cast<int64_t>(i) * numIn / numOut;
}

// Gather (dest[i] = src[i stride]) or scatter (dest[i stride] = src[i]): one block copy for stride 1,
// else eight elements per pass and the rest one by one, in increasing i.
template <bool Scatter> void stridedCopy(float* dest, const float* src, size_t size, int stride)
{
    if (size == 0) return;
    if (stride == 1)
    {
        std::memcpy(dest, src, size * sizeof(float));
        return;
    }
    const ptrdiff_t s = stride;
    auto copyOne = [&](size_t i)
    {
        const ptrdiff_t strided = static_cast<ptrdiff_t>(i) * s;
        if (Scatter)
            dest[strided] = src[i];
        else
            dest[i] = src[strided];
    };
    const size_t blocked = size & ~static_cast<size_t>(7);
    size_t i = 0;
    for (; i < blocked; i += 8)
        for (size_t k = i; k < i + 8; ++k)
            copyOne(k);
    for (; i < size; ++i)
        copyOne(i);
}

#if defined(KYR_PLATFORM_ANDROID)
// The process CPU-time clock (clock id 2); it stands still while the process sleeps.
timespec processCpuTime()
{
    timespec ts{0, 0};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts;
}
#else
// Mach ticks to nanoseconds with the cached timebase, split so that the product cannot overflow.
uint64_t machTicksToNanoseconds(uint64_t ticks)
{
    const KyrMachTimebase& tb = kyrAudioInternal_MachTimebase();
    return ticks / tb.denom * tb.numer + ticks % tb.denom * tb.numer / tb.denom;
}
#endif
} // namespace

extern "C" float kyrAudioShared_CalculateInverseSquaredAttenuationQV7N(float distance, float radius,
                                                                       float min, float max)
{
    const float d = distance > radius ? distance - radius : 0.0f;
    if (d < min) return 1.0f;
    if (d > max) return 0.0f;
    const float span = max - min;
    if (!(span > 0.00001f)) return 0.0f;
    const float x = (100.0f / span) * (d - min);
    return 0.25f / std::sqrt(x * x + 0.0625f);
}

extern "C" float kyrAudioShared_AttenuationCurve(float r, float X, float A, float B, float C)
{
    const float denominator = A * r * r + B * r + C;
    if (static_cast<double>(denominator) < 0.000001) return 0.0f;
    return X / denominator;
}

void kyrAudioShared_strideCopy(float* dest, const float* src, size_t size, int stride)
{
    stridedCopy<false>(dest, src, size, stride);
}

void kyrAudioShared_strideCopyTo(float* dest, const float* src, size_t size, int stride)
{
    stridedCopy<true>(dest, src, size, stride);
}

void kyrAudioShared_Sleep(unsigned int ms)
{
    // Sleep in steps below one second: the microsecond count of one usleep call stays far from the
    // 32-bit limit (a single call would wrap beyond 4294967 ms) and within what usleep accepts.
    while (ms > 0)
    {
        const unsigned int step = ms < 1000 ? ms : 999;
        usleep(static_cast<useconds_t>(step) * 1000u);
        ms -= step;
    }
}

#if defined(KYR_PLATFORM_ANDROID)
uint64_t kyrAudioShared_GetTimeMs()
{
    const timespec ts = processCpuTime();
    return static_cast<uint64_t>(static_cast<double>(ts.tv_sec) * 1000.0 +
                                 static_cast<double>(ts.tv_nsec) / 1000000.0);
}

uint64_t kyrAudioShared_GetTimeUs()
{
    const timespec ts = processCpuTime();
    return static_cast<uint64_t>(static_cast<double>(ts.tv_nsec) / 1000.0 +
                                 static_cast<double>(ts.tv_sec) * 1000000.0);
}

uint64_t kyrAudioShared_GetTimeClocks()
{
    const timespec ts = processCpuTime();
    return static_cast<uint64_t>(static_cast<double>(ts.tv_sec) * 1000000000.0 +
                                 static_cast<double>(ts.tv_nsec));
}

double kyrAudioShared_ClocksToSeconds(long long Clocks)
{
    return static_cast<double>(Clocks) / 1000000000.0;
}

void kyrAudioShared_Log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_INFO, "kyrAudioShared", fmt, ap);
    va_end(ap);
}

void* kyrAudioShared_AlignedMalloc(size_t size, size_t alignment)
{
    return memalign(alignment, size);
}
#else
uint64_t kyrAudioShared_GetTimeMs()
{
    return kyrAudioShared_GetTimeUs() / 1000;
}

uint64_t kyrAudioShared_GetTimeUs()
{
    return machTicksToNanoseconds(mach_absolute_time()) / 1000;
}

uint64_t kyrAudioShared_GetTimeClocks()
{
    return mach_absolute_time();
}

double kyrAudioShared_ClocksToSeconds(long long Clocks)
{
    const KyrMachTimebase& tb = kyrAudioInternal_MachTimebase();
    return static_cast<double>(Clocks) * tb.numer / tb.denom / 1000000000.0;
}

void kyrAudioShared_Log(const char* fmt, ...)
{
    char text[1024];
    std::memset(text, 0, sizeof(text));
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    std::puts(text);
}

void* kyrAudioShared_AlignedMalloc(size_t size, size_t alignment)
{
    // The system allocator returns 16-byte aligned blocks; larger alignments (powers of two) need
    // posix_memalign, whose blocks are released with free like the others.
    if (alignment <= 16) return std::malloc(size);
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    return p;
}
#endif

void kyrAudioShared_EADtoXYZ(float Elevation, float Azimuth, float Distance, float* X, float* Y, float* Z)
{
    const double el = static_cast<double>(Elevation) * KyrHQ::PI / 180.0;
    const double az = static_cast<double>(Azimuth) * KyrHQ::PI / 180.0;
    double x = std::cos(el) * std::sin(az);
    double y = std::sin(el);
    double z = std::cos(el) * std::cos(az);
    const double length = std::sqrt(x * x + y * y + z * z);
    x /= length;
    y /= length;
    z /= length;
    *X = static_cast<float>(x * Distance);
    *Y = static_cast<float>(y * Distance);
    *Z = static_cast<float>(z * Distance);
}

void kyrAudioShared_RandSeed(GIX_RNGContext* x, uint32_t seed)
{
    x->a = 0xf1ea5eedu;
    x->b = x->c = x->d = seed;
    for (int i = 0; i < 20; ++i)
        randStep(x);
}

float kyrAudioShared_Randf(GIX_RNGContext* x)
{
    return static_cast<float>(static_cast<double>(randStep(x)) / 4294967295.0);
}

float kyrAudioShared_CalculateAbsoluteAverage(const float* arrayIn, unsigned int arraySize)
{
    if (arraySize == 0) return 0.0f;
    float sum = 0.0f;
    for (unsigned int i = 0; i < arraySize; ++i)
        sum += std::fabs(arrayIn[i]);
    return sum / static_cast<float>(arraySize);
}

float kyrAudioShared_CalculateRMS(const float* arrayIn, unsigned int arraySize)
{
    if (arraySize == 0) return 0.0f;
    float sum = 0.0f;
    for (unsigned int i = 0; i < arraySize; ++i)
        sum += arrayIn[i] * arrayIn[i];
    return std::sqrt(sum / static_cast<float>(arraySize));
}

void kyrAudioShared_ResampleShortToFloat(const int16_t* sIn, int NumShorts, float* fOut, int NumFloats)
{
    if (NumShorts <= 0 || NumFloats <= 0) return;
    for (int i = 0; i < NumFloats; ++i)
        fOut[i] = static_cast<float>(sIn[sourceIndex(i, NumShorts, NumFloats)] / 32767.0);
}

void kyrAudioShared_ResampleFloatToShort(const float* fIn, int NumFloats, int16_t* sOut, int NumShorts)
{
    if (NumFloats <= 0 || NumShorts <= 0) return;
    for (int i = 0; i < NumShorts; ++i)
    {
        const double v = fIn[sourceIndex(i, NumFloats, NumShorts)] * 32767.0;
        // Samples beyond [-1, 1] saturate to the 16-bit range; NaN has no level and becomes silence.
        if (std::isnan(v))
            sOut[i] = 0;
        else if (v >= 32767.0)
            sOut[i] = 32767;
        else if (v <= -32768.0)
            sOut[i] = -32768;
        else
            sOut[i] = static_cast<int16_t>(v);
    }
}

void* kyrAudioShared_Malloc(size_t size)
{
    return std::malloc(size);
}

void kyrAudioShared_Free(void* p)
{
    std::free(p);
}

void kyrAudioShared_AlignedFree(void* p)
{
    std::free(p);
}

void kyrAudioShared_Memset(void* p, int val, size_t size)
{
    std::memset(p, val, size);
}

void kyrAudioShared_Memcpy(void* dst, void* src, size_t size)
{
    std::memcpy(dst, src, size);
}

float kyrAudioShared_ClampF(float d, float min, float max)
{
    if (d < min) d = min;
    if (d > max) d = max;
    return d;
}

int kyrAudioShared_ClampI(int d, int min, int max)
{
    if (d < min) d = min;
    if (d > max) d = max;
    return d;
}
