// Stand-in for the Mach absolute clock on Linux: a monotonic tick counter with a fixed, non-unit
// timebase (numer 125, denom 3: 41.67 ns per tick), so that callers must apply the conversion.
#ifndef KYR_STANDIN_MACH_TIME_H
#define KYR_STANDIN_MACH_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mach_timebase_info
{
    uint32_t numer;
    uint32_t denom;
} mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

uint64_t mach_absolute_time(void);
int mach_timebase_info(mach_timebase_info_t info);

// Number of mach_timebase_info calls so far (tests check the cache is filled once).
unsigned kyrStandin_MachTimebaseCalls(void);

#ifdef __cplusplus
}
#endif

#endif
