// Android platform layer: monotonic microsecond clock, the Android log at info priority with tag
// "KyrAudio", and a malloc-based sample allocator that aligns to 16 bytes with a hidden header word.
#include "Platforms/KYRAudio_Platform.h"

#include <android_log.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

namespace
{
// Length of the part of a cut format that ends cleanly: the whole format, or the part before a
// trailing conversion specifier the cut left incomplete. Each '%' starts a specifier that runs
// through flags, width, precision and length modifiers up to its conversion character; "%%" is a
// literal percent sign.
size_t completeFormatLength(const char* s, size_t len)
{
    size_t i = 0;
    while (i < len)
    {
        if (s[i] != '%')
        {
            ++i;
            continue;
        }
        const size_t start = i++;
        while (i < len && std::strchr("-+ #0123456789.*hlLqjzt'", s[i]) != nullptr)
            ++i;
        if (i >= len) return start;
        ++i; // the conversion character (or the second '%')
    }
    return len;
}
} // namespace

extern "C" int64_t kyrAudioInternal_GetClocks(void)
{
    // Only differences are used, so a monotonic clock (immune to wall-clock steps) serves.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

extern "C" int64_t kyrAudioInternal_GetClocksPerSecond(void)
{
    return 1000000;
}

extern "C" void kyrAudioInternal_Log(const char* functionName, const char* fmt, ...)
{
    // The identifier becomes part of the format; the joined format is cut to 254 characters
    // before the arguments are substituted.
    char joined[256];
    std::memset(joined, 0, sizeof(joined));
    std::snprintf(joined, 255, "%s: %s", functionName, fmt);

    // A cut through a conversion specifier would hand the log a broken format: drop the
    // incomplete specifier.
    joined[completeFormatLength(joined, std::strlen(joined))] = '\0';

    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_INFO, "KyrAudio", joined, ap);
    va_end(ap);
}

extern "C" float* zv_AllocSamples(int NumSamples)
{
    if (NumSamples < 0) return nullptr;
    const uint64_t size = static_cast<uint64_t>(NumSamples) * 4u + 20u;
    if (size > SIZE_MAX) return nullptr;
    void* raw = std::malloc(static_cast<size_t>(size));
    if (!raw) return nullptr;
    const uintptr_t first = zv_FirstSampleAddress(reinterpret_cast<uintptr_t>(raw));
    std::memcpy(reinterpret_cast<void*>(first - sizeof(void*)), &raw, sizeof(void*));
    return reinterpret_cast<float*>(first);
}

extern "C" void zv_FreeSamples(float* Samples)
{
    if (!Samples) return;
    void* raw;
    std::memcpy(&raw, reinterpret_cast<const char*>(Samples) - sizeof(void*), sizeof(void*));
    std::free(raw);
}
