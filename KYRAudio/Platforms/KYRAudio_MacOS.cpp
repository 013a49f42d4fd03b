// macOS platform layer: Mach clock, standard-output log sink, plain malloc for sample buffers
// (the system allocator returns 16-byte aligned blocks). The log never waits: a line that standard
// output cannot take at once (a pipe nobody drains) is dropped and counted, and the count goes out
// with the next line that gets through.
#include "Platforms/KYRAudio_Platform.h"

#include <mach_time.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
std::atomic<unsigned> gDroppedLogLines{0};

// Writes text to standard output when it can take all of it without waiting. A line is shorter
// than PIPE_BUF, so one write of it is whole or nothing.
bool writeWithoutWaiting(const char* text, size_t length)
{
    const int fd = STDOUT_FILENO;
    pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
    return write(fd, text, length) == static_cast<ssize_t>(length);
}
} // namespace

const KyrMachTimebase& kyrAudioInternal_MachTimebase()
{
    // A function-local static is initialised exactly once, even with concurrent first calls.
    static const KyrMachTimebase timebase = []
    {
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

    // Written past stdio's buffer, whose flush could wait.
    char line[2048];
    const unsigned dropped = gDroppedLogLines.exchange(0);
    int length = 0;
    if (dropped != 0) length = std::snprintf(line, sizeof(line), "kyrAudio log: %u lines dropped\n", dropped);
    length += std::snprintf(line + length, sizeof(line) - static_cast<size_t>(length), "%s: %s\n",
                            functionName, text);
    if (length > static_cast<int>(sizeof(line)) - 1)
    {
        length = static_cast<int>(sizeof(line)) - 1;
        line[length - 1] = '\n';
    }
    if (!writeWithoutWaiting(line, static_cast<size_t>(length))) gDroppedLogLines.fetch_add(dropped + 1);
}

extern "C" float* zv_AllocSamples(int NumSamples)
{
    if (NumSamples < 0) return nullptr;
    return static_cast<float*>(std::malloc(static_cast<size_t>(NumSamples) * sizeof(float)));
}

extern "C" void zv_FreeSamples(float* Samples)
{
    if (Samples) std::free(Samples);
}
