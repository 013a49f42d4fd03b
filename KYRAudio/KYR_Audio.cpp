// Context-free utilities of the public interface: sample buffers and the version.
#include "KYR_Audio_Internal.h"

// A count of zero or less gives null without reaching the allocator. Release the buffer with
// kyrAudio_FreeSamples, its counterpart.
KYRA_API float* kyrAudio_AllocSamples(int Count)
{
    if (Count <= 0)
        return nullptr;
    return zv_AllocSamples(Count);
}

// Null is ignored, so a refused allocation's result can be passed back unchecked.
KYRA_API void kyrAudio_FreeSamples(float* Samples)
{
    if (Samples)
        zv_FreeSamples(Samples);
}

// Each output pointer may be null. The returned string is a literal that callers must not free;
// its macro is separate from the three numbers, so change them together.
KYRA_API const char* kyrAudio_GetVersion(int* Major, int* Minor, int* Patch)
{
    if (Major)
        *Major = KYRAUDIO_MAJOR_VERSION;
    if (Minor)
        *Minor = KYRAUDIO_MINOR_VERSION;
    if (Patch)
        *Patch = KYRAUDIO_PATCH_VERSION;
    return KYRAUDIO_VERSION_STRING;
}

// Record layouts are part of the binary interface.
static_assert(sizeof(kyrAudioContextConfiguration) == 16, "context configuration is 16 bytes");
static_assert(offsetof(kyrAudioContextConfiguration, acc_BufferLength) == 12, "");
static_assert(sizeof(kyrAudioBoxRoomParameters) == 40, "box room record is 40 bytes");
static_assert(offsetof(kyrAudioBoxRoomParameters, brp_ReflectLeft) == 4, "");
static_assert(offsetof(kyrAudioBoxRoomParameters, brp_ReflectFront) == 24, "");
static_assert(offsetof(kyrAudioBoxRoomParameters, brp_Depth) == 36, "");
static_assert(sizeof(kyrAudioPrivateAPI) == 4, "");
static_assert(sizeof(kyrVector3f) == 12 && sizeof(kyrQuatf) == 16 && sizeof(kyrPosef) == 28, "");
static_assert(offsetof(kyrPoseStatef, AngularVelocity) == 28, "");
static_assert(offsetof(kyrPoseStatef, LinearAcceleration) == 64, "");
// Three 12-byte vectors fill 28 to 64 and a fourth ends at 76; four bytes of padding then put the
// time at 80, a multiple of 8.
static_assert(offsetof(kyrPoseStatef, pad0) == 76, "");
static_assert(offsetof(kyrPoseStatef, TimeInSeconds) == 80, "");
static_assert(sizeof(kyrPoseStatef) == 88, "");
// Enumerations cross the interface by value and through pointers, so a build that shrinks them
// must fail here.
static_assert(sizeof(kyrResult) == 4 && sizeof(kyrAudioEnable) == 4 && sizeof(kyrAudioHeadphones) == 4, "");
