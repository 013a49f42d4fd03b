#include "HUX_Utils.h"

#include "KYR_AudioShared.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#if defined(KYR_PLATFORM_ANDROID)
#include <android_log.h>
#endif

namespace HuxUtil
{
#if defined(KYR_PLATFORM_ANDROID)
void Log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_INFO, "KyrAudio", fmt, ap);
    va_end(ap);
}

float Rand()
{
    return static_cast<float>(lrand48()) * (1.0f / 2147483648.0f);
}

#else
void Log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

float Rand()
{
    return static_cast<float>(std::rand()) * (1.0f / 2147483648.0f);
}
#endif

void SphericalToCartesian(float radius, float azimuth, float elevation, float* x, float* y, float* z)
{
    const float ce = std::cos(elevation);
    *x = radius * std::sin(azimuth) * ce;
    *y = radius * std::sin(elevation);
    *z = -radius * ce * std::cos(azimuth);
}

void CartesianToSpherical(float x, float y, float z, float* radius, float* azimuth, float* elevation)
{
    float r = std::sqrt(x * x + y * y + z * z);
    if (r < 0.001f) r = 0.001f;
    const float el = std::asin(y / r);
    const float c = std::cos(el);
    float az;
    if (std::fabs(c) <= 0.001f)
    {
        az = std::acos(0.0f);
    }
    else
    {
        float q = (z / -r) / c;
        if (q < -1.0f) q = -1.0f;
        if (q > 1.0f) q = 1.0f;
        az = std::acos(q);
    }
    if (x < 0.0f) az = -az;
    *radius = r;
    *azimuth = az;
    *elevation = el;
}

float dbToLinear(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

float linearToDb(float linear)
{
    return 20.0f * std::log10(linear);
}

// The memory wrappers are the shared utilities' ones: memalign on Android; on macOS the system
// allocator's 16-byte blocks, with posix_memalign for larger alignments.
void* Malloc(size_t size)
{
    return kyrAudioShared_Malloc(size);
}

void* AlignedMalloc(size_t size, size_t alignment)
{
    return kyrAudioShared_AlignedMalloc(size, alignment);
}

void Free(void* p)
{
    kyrAudioShared_Free(p);
}

void AlignedFree(void* p)
{
    kyrAudioShared_AlignedFree(p);
}

void Memset(void* p, int val, size_t size)
{
    kyrAudioShared_Memset(p, val, size);
}

void Memcpy(void* dst, void* src, size_t size)
{
    kyrAudioShared_Memcpy(dst, src, size);
}

bool IsParentProcess(char*)
{
    return false;
}
} // namespace HuxUtil
