// Shared types of the engine (namespace KyrHQ): result codes, physical and angle constants and the
// spectrum sample type.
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
// Speed of sound in air, metres per second.
static const float SPEED_OF_SOUND = 343.0f;
// Pi in double precision; float arithmetic takes it rounded, static_cast<float>(PI).
static const double PI = 3.14159265358979323846;
static const float DEGREES_TO_RADIANS = 0.017453292f;
static const float RADIANS_TO_DEGREES = 57.29578f;
// Taps of one stored or interpolated HRIR: the response the effect's direct path posts and the
// filter's short path renders. Every other name of this length is tied to it.
static const int HRIR_LENGTH = 128;

// One complex bin; arrays of it hold spectra in pffft's layout.
struct complex
{
    float re;
    float im;
};
} // namespace KyrHQ

// Channel order and W scaling of an ambisonic stream: FuMa (W X Y Z ..., W at 1/sqrt(2)) or
// AmbiX (ACN order, SN3D); None where no ambisonic input is read.
enum KyrHQ_AmbisonicFormat
{
    KyrHQ_AmbisonicFormat_None = 0,
    KyrHQ_AmbisonicFormat_FuMa = 1,
    KyrHQ_AmbisonicFormat_AmbiX = 2
};

#endif
