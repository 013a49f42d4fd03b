/*
 * Turns the monotonic clock into ticks of a fixed 125/3 timebase and counts how often that
 * timebase is queried.
 */
#include "mach_time.h"

#include <atomic>
#include <time.h>

namespace
{
constexpr uint32_t kNumer = 125;
constexpr uint32_t kDenom = 3;
std::atomic<unsigned> gTimebaseCalls{0};
} // namespace

extern "C" uint64_t mach_absolute_time(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const unsigned __int128 ns = static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
    // Multiplying first keeps precision: 100 ns gives 300 / 125 = 2 ticks, where dividing first
    // would give 0.
    return static_cast<uint64_t>(ns * kDenom / kNumer);
}

extern "C" int mach_timebase_info(mach_timebase_info_t info)
{
    gTimebaseCalls.fetch_add(1);
    info->numer = kNumer;
    info->denom = kDenom;
    return 0;
}

extern "C" unsigned kyrStandin_MachTimebaseCalls(void)
{
    return gTimebaseCalls.load();
}
