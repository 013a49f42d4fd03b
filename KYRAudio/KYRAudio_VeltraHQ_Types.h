// Shared types of the engine (namespace KyrHQ): result codes and the spectrum sample type.
#ifndef KYRAUDIO_VELTRAHQ_TYPES_H
#define KYRAUDIO_VELTRAHQ_TYPES_H

enum KyrHQ_RESULT
{
    KyrHQ_SUCCESS = 0,
    KyrHQ_RESULT_INVALID_PARAMETER = 1,
    KyrHQ_RESULT_INVALID_HANDLE = 2,
    KyrHQ_RESULT_BAD_ALLOC = 3, // out of memory or table full
    KyrHQ_RESULT_UNINITIALIZED = 4
};

namespace KyrHQ
{
// One complex bin; arrays of it hold spectra in pffft's layout.
struct complex
{
    float re;
    float im;
};
} // namespace KyrHQ

#endif
