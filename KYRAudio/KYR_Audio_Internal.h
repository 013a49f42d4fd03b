// Internal header of the public interface: the identifier and message texts every refused
// kyrAudio_ call logs, and the helper that logs one and returns its code.
#ifndef KYR_AUDIO_INTERNAL_H
#define KYR_AUDIO_INTERNAL_H

#include "KYR_Audio.h"
#include "KYRAudio_RebuildBudget.h"
#include "Platforms/KYRAudio_Platform.h"

#include <stddef.h>

// The identifier of the calling function in log lines: its full signature (return type, name
// and parameter types with their typedef names) on Android, the bare name on macOS.
#if defined(KYR_PLATFORM_ANDROID)
#define KYRA_FUNCTION_ID __PRETTY_FUNCTION__
#else
#define KYRA_FUNCTION_ID __func__
#endif

// Message texts of refused calls (code in the comment).
#define KYRA_MSG_INVALID_PARAMETER "Invalid parameter"                           // 2001
#define KYRA_MSG_SOUND_INDEX_OUT_OF_RANGE "Sound index out of range"             // 2001
#define KYRA_MSG_RANGE_MIN_GREATER "RangeMin %f is greater than RangeMax %f"     // 2001
#define KYRA_MSG_RANGE_MIN_NEGATIVE "RangeMin %d is less than 0.0"               // 2001
#define KYRA_MSG_RADIUS_NEGATIVE "Radius %f is less than 0.0"                    // 2001
#define KYRA_MSG_DIST_NEGATIVE "dist %f is less than 0.0"                        // 2001
#define KYRA_MSG_PARAM_SIZE_INVALID "Param size invalid -- mismatched versions?" // 2001
#define KYRA_MSG_REFLECTION_OUT_OF_RANGE                                                                     \
    "Reflection parameter out of range, must be between 0 and 0.95"                          // 2001
#define KYRA_MSG_BAD_CONFIGURATION_VERSION "Bad configuration version"                       // 2001
#define KYRA_MSG_MAX_NUM_SOURCES "MaxNumSources must be > 0"                                 // 2001
#define KYRA_MSG_INVALID_SAMPLE_RATE "Invalid sample rate: %d! (Expected range %d - %d)"     // 2002
#define KYRA_MSG_INVALID_BUFFER_LENGTH "Invalid buffer length: %d! (Expected range %d - %d)" // 2002
#define KYRA_MSG_BAD_CONTEXT_SAMPLE_RATE "Bad Context, SampleRate=%d"                        // 2005
#define KYRA_MSG_NOT_INITIALIZED "KYRAudio not initialized"                                  // 2005
#define KYRA_MSG_BAD_VERSION "Bad or mismatched version"                                     // 2007

// Logs "<identifier>: <message>" and evaluates to the code: the refused-call convention.
#define KYRA_REFUSE(code, ...) (kyrAudioInternal_Log(KYRA_FUNCTION_ID, __VA_ARGS__), (kyrResult)(code))

#ifdef __cplusplus
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

class AudioProfiler;
namespace KyrHQ
{
struct HRTFContext;
class HRTFEffect;
class ReverbBuild;
} // namespace KyrHQ

// Limits and defaults of the public layer: the sample rates a context accepts, the attenuation
// range of a new source (and of the shared reverb) in metres, and the head model of a new context
// (the fields of SnowmanConfig: head and torso radius and neck height in metres, the head
// shadow's minimum and the angle at which it is reached (150 degrees, in radians), the torso
// reflection).
constexpr int KYRA_SAMPLE_RATE_MIN = 16000;
constexpr int KYRA_SAMPLE_RATE_MAX = 48000;
constexpr float KYRA_DEFAULT_RANGE_MIN = 0.25f;
constexpr float KYRA_DEFAULT_RANGE_MAX = 250.0f;
constexpr float KYRA_DEFAULT_HEAD_RADIUS = 0.078f;
constexpr float KYRA_DEFAULT_TORSO_RADIUS = 0.19f;
constexpr float KYRA_DEFAULT_NECK_HEIGHT = 0.053f;
constexpr float KYRA_DEFAULT_ALPHA_MIN = 0.1f;
constexpr float KYRA_DEFAULT_THETA_MIN = 2.6179938f;
constexpr float KYRA_DEFAULT_TORSO_REFLECTION = 0.3f;

// The context lock: recursive, because locked entry points call one another (the interleaved
// render calls the left/right render, the pose setter the vector setter).
typedef std::recursive_mutex kyrAudioLock;

// One performance counter: calls and platform clock ticks spent in them.
struct kyrAudioPerformanceCounterState
{
    int64_t Count;
    int64_t TotalTime;
};

struct kyrAudioPerformanceCounters
{
    kyrAudioPerformanceCounterState APC_Counters[kyrAudioPerformanceCounter_COUNT];
};

// The engine objects of a context: its engine context and one HRTF effect per source (same index).
struct VELTRAHQState
{
    KyrHQ::HRTFContext* veltra_hq_context;
    KyrHQ::HRTFEffect** veltra_hq_effects;
};

// One source. Positions are kept in the public frame (z towards the back).
typedef struct kyrAudioSource_
{
    float AudioSourcePos[3];
    float AudioSourcePrevPos[3];
    float as_Dir[3];
    float as_ConeAngle;
    uint32_t AudioSourceFlags;
    // A kyrAudioSourceAttenuationMode value kept as its 32-bit integer: callers may pass values
    // outside the enumeration, which are stored and read back as given.
    int32_t AudioSourceAttenuationMode;
    float AudioSourceRadius;
    float nearfieldDistance;
    float sharedReverbSendGain;
    int32_t AudioSourceElevation;
    int32_t AudioSourceAzimuth;
    float AudioSourceAttenuation; // gain of the Fixed attenuation mode
    float AudioSourceRangeMin;
    float AudioSourceRangeMax;
    float AudioSourceDiameter;
    float AudioSourceMaxSpeed;
    int32_t AudioSourceDelayInputWritePosition;
    int32_t AudioSourceDelayOutputWritePosition;
    bool AudioSourceDelayHasInputData;
    bool AudioSourceDelayHasOutputData;
    float* AudioSourceDelayInputBuffer;
    float* AudioSourceDelayOutputBufferLeft;
    float* AudioSourceDelayOutputBufferRight;
    int32_t as_TailSamplesRemaining; // -1 once a tail has run out
    uint32_t as_RenderBlock;         // the context's ACRenderBlock at this source's last render
} kyrAudioSource;

// Blocks the shared-reverb send holds for a source that renders several blocks before the shared
// reverb mixes them, as a host whose blocks are longer than the context's does.
constexpr int kyrAudioSendDepth = 4;

// The audio context. Everything but ACEnabled is read and written under ACLock; the switches are
// atomic because the render path and kyrAudio_IsEnabled read them without it (writes still take
// the lock).
struct kyrAudioContext_
{
    kyrAudioPerformanceCounters ACPerformanceCounters;
    int32_t ACSampleRate;
    int32_t ACInputBufferLength;
    int32_t ACProcessBufferLength; // block length if a power of two >= 256, else 512
    int32_t ACDelayLength;         // 0: render buffers must be 16-byte aligned
    int32_t ACMaxNumSources;
    kyrAudioSource_* ACSources; // null until creation completes
    std::atomic<bool> ACEnabled[kyrAudioEnable_COUNT];
    float* ACTempLeft;
    float* ACTempRight;
    const float* ACSilence;
    // The shared-reverb send: a queue of up to kyrAudioSendDepth blocks of ACReverbStride
    // samples, the oldest first at ACReverbInput. The oldest block's sources and input flag
    // stand in ACReverbSoundMask and ACReverbHasInput, the later blocks' in ACReverbQueued*.
    float* ACReverbInput;
    uint64_t ACReverbSoundMask;
    bool ACReverbHasInput;
    uint64_t ACReverbQueuedMask[kyrAudioSendDepth - 1];
    bool ACReverbQueuedHasInput[kyrAudioSendDepth - 1];
    int32_t ACReverbQueued; // blocks open after the oldest
    int32_t ACReverbStride; // samples from one send block to the next
    int32_t ACSharedReverbTailSamplesRemaining;
    kyrAudioHeadphones ACHeadphoneModel;
    const float* ACHeadphoneIR; // not owned
    int32_t ACHeadphoneIRLength;
    VELTRAHQState* PAVState;
    AudioProfiler* Profiler;
    int32_t ACReflectionRandomization;
    uint32_t ACRenderBlock;     // counts blocks as the spatialize path recognises them
    int32_t ACTailRebuildsLeft; // per-source tail rebuilds still allowed in this block, of
                                // KyrHQ::TAIL_REBUILDS_PER_BLOCK
    // Serialises the shared reverb's builds on host threads; taken before ACLock, never under it.
    std::mutex ACReverbBuildLock;
    kyrAudioLock ACLock;
};

// The first checks of the context functions, logging under the caller's identifier id: a
// context with sources and every required pointer ("Invalid parameter"), then the source index
// ("Sound index out of range"). 0 when the check passes.
inline kyrResult kyrAudioCheckContext(const char* id, kyrAudioContext Context, bool pointersGiven = true)
{
    if (Context && Context->ACSources && pointersGiven) return 0;
    kyrAudioInternal_Log(id, KYRA_MSG_INVALID_PARAMETER);
    return kyrError_AudioInvalidParam;
}

inline kyrResult kyrAudioCheckSourceIndex(const char* id, kyrAudioContext Context, int Sound)
{
    if (Sound >= 0 && Sound < Context->ACMaxNumSources) return 0;
    kyrAudioInternal_Log(id, KYRA_MSG_SOUND_INDEX_OUT_OF_RANGE);
    return kyrError_AudioInvalidParam;
}

// A range minimum for the "RangeMin %d" message: the fraction dropped, saturated at the int range.
inline int kyrAudioWholeNumberForLog(float value)
{
    if (value <= static_cast<float>(INT_MIN)) return INT_MIN;
    if (value >= static_cast<float>(INT_MAX)) return INT_MAX;
    return static_cast<int>(value);
}

// The checks of a distance range after the context's, logging under the caller's identifier id:
// both ends finite ("Invalid parameter"), the minimum below the maximum, the minimum not negative.
// 0 when the range passes.
inline kyrResult kyrAudioCheckRange(const char* id, float RangeMin, float RangeMax)
{
    if (!std::isfinite(RangeMin) || !std::isfinite(RangeMax))
        kyrAudioInternal_Log(id, KYRA_MSG_INVALID_PARAMETER);
    else if (RangeMin >= RangeMax)
        kyrAudioInternal_Log(id, KYRA_MSG_RANGE_MIN_GREATER, RangeMin, RangeMax);
    else if (RangeMin < 0.0f)
        kyrAudioInternal_Log(id, KYRA_MSG_RANGE_MIN_NEGATIVE, kyrAudioWholeNumberForLog(RangeMin));
    else
        return 0;
    return kyrError_AudioInvalidParam;
}

// Empties the whole shared-reverb send: every queued block, its sources and its input flag.
inline void kyrAudioClearSharedReverbSend(kyrAudioContext_* ctx)
{
    if (ctx->ACReverbInput)
        std::memset(ctx->ACReverbInput, 0,
                    sizeof(float) * static_cast<size_t>(ctx->ACReverbStride) * (ctx->ACReverbQueued + 1));
    ctx->ACReverbSoundMask = 0;
    ctx->ACReverbHasInput = false;
    for (int b = 0; b < kyrAudioSendDepth - 1; ++b)
    {
        ctx->ACReverbQueuedMask[b] = 0;
        ctx->ACReverbQueuedHasInput[b] = false;
    }
    ctx->ACReverbQueued = 0;
}

// Adds one call and the clock ticks since start to a performance counter.
inline void kyrAudioCountCall(kyrAudioContext_* ctx, kyrAudioPerformanceCounter which, int64_t start)
{
    kyrAudioPerformanceCounterState& counter = ctx->ACPerformanceCounters.APC_Counters[which];
    counter.Count += 1;
    counter.TotalTime += kyrAudioInternal_GetClocks() - start;
}

// Returns from the calling function with the result of a failed check.
#define KYRA_CHECK(expr)                                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        const kyrResult check_ = (expr);                                                                     \
        if (check_ != 0) return check_;                                                                      \
    } while (0)

// Context and pointers, then the index: the checks every source function opens with (the
// caller's parameters are named Context and Sound).
#define KYRA_CHECK_SOURCE(pointersGiven)                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, (pointersGiven)));                        \
        KYRA_CHECK(kyrAudioCheckSourceIndex(KYRA_FUNCTION_ID, Context, Sound));                              \
    } while (0)

// Selector of kyrAudio_GetHRTFEffectPrivateState: a source's near-field level per ear and its
// head-diffraction value per ear, as its last rebuild computed them.
enum class KYRA_PrivateState_ID : int32_t
{
    ILD_Left = 0,
    ILD_Right = 1,
    HDiff_Left = 2,
    HDiff_Right = 3,
    COUNT = 4
};

// Writes the selected value of source Sound's HRTF effect to *pdest; any other selector writes 0.
KYRA_API kyrResult kyrAudio_GetHRTFEffectPrivateState(kyrAudioContext Context, int Sound,
                                                      KYRA_PrivateState_ID psid, float* pdest);

// The engine's shared reverb back to its just-initialised state (an empty send follows).
void kyrAudioResetSharedReverb(KyrHQ::HRTFContext& engine);

// A host thread's change of what the shared reverb's response is built from (the room, the
// range). The response for the changed state is synthesised on that thread outside the context
// lock and handed to the reverb under it, so the next block already plays it, even for the first
// sound after the change. Construct it before taking the context lock (it waits for a build of
// another thread and allocates), make the change and call capture under the lock, then call finish
// without it. Not for the audio path.
class kyrAudioSharedReverbChange
{
public:
    explicit kyrAudioSharedReverbChange(kyrAudioContext_& context);
    ~kyrAudioSharedReverbChange();
    kyrAudioSharedReverbChange(const kyrAudioSharedReverbChange&) = delete;
    kyrAudioSharedReverbChange& operator=(const kyrAudioSharedReverbChange&) = delete;

    // Under the context lock, after the change: takes the state to build for.
    void capture();
    // Without the context lock: builds and hands the response over.
    void finish();

private:
    kyrAudioContext_& mContext;
    std::unique_lock<std::mutex> mSerial;
    KyrHQ::ReverbBuild* mBuild; // null when there is nothing to build
};

// What decides whether a source's effect may render responses beyond the 128-tap simple path.
struct kyrAudioResponseNeeds
{
    bool reflections;         // kyrAudioEnable_SimpleRoomModeling
    bool lateReverberation;   // kyrAudioEnable_LateReverberation
    int headphoneLength;      // taps of the headphone correction
    int flagSource;           // a source whose flags are about to change, or -1
    uint32_t flagSourceFlags; // its new flags
};
// The context's current state, to be amended by a setter.
kyrAudioResponseNeeds kyrAudioCurrentResponseNeeds(const kyrAudioContext_& context);

struct kyrAudioGrownEffects;
// Grows the effect of every source that may render a long response under needs (early
// reflections or late reverberation on, the source's time of arrival, a headphone correction of
// more than one tap, which may exceed 128 taps at the context rate), on the setter's thread.
// Growing allocates and clears about 1.5 MiB per effect, and the render holds the context lock
// for a whole block; so the storage is built with the lock released, swapped in with it held, and
// what the effects gave up is freed when the growth object goes. A setter declares the growth
// before its lock, so that the lock is released first:
//     kyrAudioResponseGrowth growth(*Context);
//     std::unique_lock<kyrAudioLock> lock(Context->ACLock);
//     ... if (!growth.grow(lock, needs)) return kyrError_AudioUnknown; ... set the value ...
class kyrAudioResponseGrowth
{
public:
    explicit kyrAudioResponseGrowth(kyrAudioContext_& context) : mContext(context) {}
    ~kyrAudioResponseGrowth();
    kyrAudioResponseGrowth(const kyrAudioResponseGrowth&) = delete;
    kyrAudioResponseGrowth& operator=(const kyrAudioResponseGrowth&) = delete;

    // Called and returning with lock holding the context lock, which it releases while it
    // allocates; when it returns true, every effect that needs asks for holds long responses, and
    // stays so (effects never shrink). False when an allocation fails: the effects prepared before
    // it are grown, the others keep their size.
    bool grow(std::unique_lock<kyrAudioLock>& lock, const kyrAudioResponseNeeds& needs);

private:
    kyrAudioContext_& mContext;
    kyrAudioGrownEffects* mGrown = nullptr; // storage of the last round, freed with the growth
};

// Consulted before each allocation that kyrAudio_CreateContext makes itself; when it returns
// false that allocation fails. Null (the default) lets every allocation through. Tests use it to
// walk the failure paths of creation.
extern bool (*gKyrAudioCreateAllocationFilter)();
#endif

#endif
