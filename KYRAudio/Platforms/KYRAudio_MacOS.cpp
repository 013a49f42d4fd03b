// macOS platform layer: Mach clock, standard-output log sink, plain malloc for sample buffers
// (the system allocator returns 16-byte aligned blocks).
#include "Platforms/KYRAudio_Platform.h"

#include <mach_time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

const KyrMachTimebase& kyrAudioInternal_MachTimebase()
{
    // A function-local static is initialised exactly once, even with concurrent first calls.
    static const KyrMachTimebase timebase = [] {
        mach_timebase_info_data_t info{0, 0};
        mach_timebase_info(&info);
        return KyrMachTimebase{info.numer, info.denom};
    }();
    return timebase;
}

extern "C" int64_t kyrAudioInternal_GetClocks(void)
{
    return static_cast<int64_t>(mach_absolute_time());
}

extern "C" int64_t kyrAudioInternal_GetClocksPerSecond(void)
{
    const KyrMachTimebase& tb = kyrAudioInternal_MachTimebase();
    return static_cast<int64_t>(1e9 * static_cast<double>(tb.denom) / static_cast<double>(tb.numer));
}

extern "C" void kyrAudioInternal_Log(const char* functionName, const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    std::printf("%s: %s\n", functionName, text);
}

extern "C" float* zv_AllocSamples(int NumSamples)
{
    if (NumSamples < 0)
        return nullptr;
    return static_cast<float*>(std::malloc(static_cast<size_t>(NumSamples) * sizeof(float)));
}

extern "C" void zv_FreeSamples(float* Samples)
{
    if (Samples)
        std::free(Samples);
}
