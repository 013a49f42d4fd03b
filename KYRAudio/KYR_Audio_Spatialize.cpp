// Spatialize path: renders one block of one source's mono input to binaural left and right
// blocks through the source's HRTF effect, feeds the dry input into the shared-reverb send,
// counts down the source's tail once its input stopped and reports whether it still sounds.
// Also the performance counters. Nothing here allocates; the whole render holds the context lock.
//
// The road of one block:
//   kyrAudio_SpatializeMonoSourceLR          checks the context, takes the context lock (ACLock)
//   kyrAudioSpatializeMonoSourceInternal     silence and tail bookkeeping of the source
//     configureEffect                        source parameters and switches onto the HRTFEffect
//       HRTFEffect::setPosition              rebuild: refreshDirectAndEarlyReflections
//                                            (DirectPath.cpp; image sources in EarlyReflections.cpp),
//                                            and marks the per-source tail pending on a flip or
//                                            a first position
//         ConvolutionFilter::setIR/setTailIR posts the new responses under the process mutex
//     rebuildPendingTail                     a flip or first position marks the tail pending;
//                                            it is rebuilt within the context's per-block budget
//     HRTFEffect::process                    input history, then ConvolutionFilter::process:
//                                            short or long path with the swap's cross-fade,
//                                            headphone correction, the uncorrected late tail
//     feedSharedReverb                       dry input into the shared-reverb send, consumed by
//                                            the shared reverb's mix
#include "KYR_Audio_Internal.h"

#include "KYRAudio_AudioPath.h"
#include "KYRAudio_DspUtils.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_Profiler.h"

#include <cstdint>
#include <cstring>
#include <mutex>

namespace
{
void clear(float* block, int length)
{
    std::memset(block, 0, sizeof(float) * static_cast<size_t>(length));
}

bool switchOn(const kyrAudioContext_* ctx, kyrAudioEnable what)
{
    return ctx->ACEnabled[what].load(std::memory_order_acquire);
}

// Modes the engine does not know render like None.
AttenuationMode engineMode(int32_t mode)
{
    switch (mode)
    {
    case kyrAudioSourceAttenuationMode_Fixed:
        return AttenuationMode_Fixed;
    case kyrAudioSourceAttenuationMode_InverseSquare:
        return AttenuationMode_InverseSquared;
    default:
        return AttenuationMode_None;
    }
}

// Impulse-response cross-fade for a source's band hints, at most the process length.
int blendLength(uint32_t flags, int processLength)
{
    int length = 256;
    if (flags & kyrAudioSourceFlag_WideBand_HINT)
        length = 64;
    else if (flags & kyrAudioSourceFlag_NarrowBand_HINT)
        length = 1024;
    return length < processLength ? length : processLength;
}

// Hands the source's parameters to its effect; the position rebuilds the impulse response.
void configureEffect(kyrAudioContext_* ctx, const kyrAudioSource_& source, KyrHQ::HRTFEffect& effect)
{
    KyrHQ::HRTFContext& engine = *ctx->PAVState->veltra_hq_context;
    engine.settings.mSharedReverbEnabled = !switchOn(ctx, kyrAudioEnable_PerSourceReverb);
    engine.settings.mReverbRandomizationEnabled = switchOn(ctx, kyrAudioEnable_RandomizeReverb);
    // Re-prepared only when rate, length or taps changed.
    (void)engine.headphoneConfig.setIR(ctx->ACHeadphoneIR, ctx->ACHeadphoneIRLength,
                                       engine.hrtfManager.hrtfSampleRate(), engine.settings.mSampleRate);

    const uint32_t flags = source.AudioSourceFlags;
    effect.setTimeOfArrivalEnabled((flags & kyrAudioSourceFlag_DirectTimeOfArrival) != 0);
    const bool allowed = (flags & kyrAudioSourceFlag_ReflectionsDisabled) == 0;
    effect.setReflectionsEnabled(allowed && switchOn(ctx, kyrAudioEnable_SimpleRoomModeling));
    effect.setLateReverberationEnabled(allowed && switchOn(ctx, kyrAudioEnable_LateReverberation));

    effect.mDirtyReflections = true;
    effect.setAttenuationRange(source.AudioSourceRangeMin, source.AudioSourceRangeMax);
    effect.mRadius = source.AudioSourceRadius;
    effect.mMode = engineMode(source.AudioSourceAttenuationMode);
    effect.mFixedGain = source.AudioSourceAttenuation;
    effect.mNFdist = source.nearfieldDistance;
    effect.setBlendLength(blendLength(flags, ctx->ACProcessBufferLength));

    const float* pos = source.AudioSourcePos;
    effect.setPosition(KYR::Vector3f(pos[0], pos[1], -pos[2]));
}

// Counts the block: a source that rendered in the current block starts the next one, which
// refills the tail-rebuild budget.
void countBlock(kyrAudioContext_* ctx, kyrAudioSource_& source)
{
    if (source.as_RenderBlock == ctx->ACRenderBlock)
    {
        ++ctx->ACRenderBlock;
        ctx->ACTailRebuildsLeft = KyrHQ::TAIL_REBUILDS_PER_BLOCK;
    }
    source.as_RenderBlock = ctx->ACRenderBlock;
}

// Rebuilds a pending per-source tail with this render's parameters while the block's budget
// lasts; until then the filter keeps playing the tail it had (or none).
void rebuildPendingTail(kyrAudioContext_* ctx, KyrHQ::HRTFEffect& effect)
{
    if (!effect.mLateReverberationPending) return;
    if (effect.lateReverberationRenders())
    {
        if (ctx->ACTailRebuildsLeft < 1) return;
        --ctx->ACTailRebuildsLeft;
    }
    effect.refreshLateReverberation();
}

// Mixes the dry block into the shared-reverb send: into the oldest queued block this source has
// not fed yet, opening the next block when it has fed every queued one. A source that fed all
// kyrAudioSendDepth blocks without a shared reverb mix consuming one drops the whole send first.
// Sources without a mask bit mix into the oldest block.
void feedSharedReverb(kyrAudioContext_* ctx, int sound, const float* src, float gain)
{
    int block = 0;
    if (sound < 64)
    {
        const uint64_t bit = uint64_t(1) << sound;
        uint64_t* mask = &ctx->ACReverbSoundMask;
        while (*mask & bit)
        {
            if (block == ctx->ACReverbQueued)
            {
                if (block == kyrAudioSendDepth - 1)
                {
                    kyrAudioClearSharedReverbSend(ctx);
                    block = 0;
                    mask = &ctx->ACReverbSoundMask;
                    break;
                }
                ++ctx->ACReverbQueued;
            }
            mask = &ctx->ACReverbQueuedMask[block++];
        }
        *mask |= bit;
    }
    if (block == 0)
        ctx->ACReverbHasInput = true;
    else
        ctx->ACReverbQueuedHasInput[block - 1] = true;
    KyrHQ::Dsp::mixMono(src, ctx->ACReverbInput + static_cast<size_t>(block) * ctx->ACReverbStride,
                        static_cast<size_t>(ctx->ACInputBufferLength), gain);
}
} // namespace

// Audio path; takes the engine's process mutex (the caller holds the context lock).
KYR_AUDIO_PATH KYRA_API kyrResult kyrAudioSpatializeMonoSourceInternal(kyrAudioContext Context, int Sound,
                                                                       uint32_t InFlags, uint32_t* OutStatus,
                                                                       float* DstLeft, float* DstRight,
                                                                       const float* Src)
{
    if (!Context || Sound < 0 || Sound >= Context->ACMaxNumSources) return kyrError_AudioInvalidParam;
    if (!DstLeft || !DstRight) return kyrError_AudioInvalidParam;
    // A null status is not wanted.
    uint32_t unwanted = 0;
    if (!OutStatus) OutStatus = &unwanted;
    if (!Src)
    {
        InFlags |= kyrAudioSpatializationFlag_Silence;
        Src = Context->ACSilence;
    }
    const int length = Context->ACInputBufferLength;
    kyrAudioSource_& source = Context->ACSources[Sound];
    KyrHQ::HRTFEffect& effect = *Context->PAVState->veltra_hq_effects[Sound];
    const bool silent = (InFlags & kyrAudioSpatializationFlag_Silence) != 0;
    countBlock(Context, source);

    if (silent && source.as_TailSamplesRemaining < 1)
    {
        clear(DstLeft, length);
        clear(DstRight, length);
        *OutStatus |= kyrAudioSpatializationStatus_Finished;
        return 0;
    }
    *OutStatus |= kyrAudioSpatializationStatus_Working;

    configureEffect(Context, source, effect);
    rebuildPendingTail(Context, effect);
    effect.process(Src, 1, DstLeft, DstRight, length);

    if (!switchOn(Context, kyrAudioEnable_PerSourceReverb))
        feedSharedReverb(Context, Sound, Src, effect.mNFWetGainOverride);

    if (!silent)
    {
        source.as_TailSamplesRemaining = effect.irLength();
        return 0;
    }
    source.as_TailSamplesRemaining -= length;
    if (source.as_TailSamplesRemaining > 0) return 0;
    source.as_TailSamplesRemaining = -1;
    *OutStatus |= kyrAudioSpatializationStatus_Finished;
    return 0;
}

// Audio path; takes the context lock, the process mutex and the profiler's mutex.
KYR_AUDIO_PATH KYRA_API kyrResult kyrAudio_SpatializeMonoSourceLR(kyrAudioContext Context, int Sound,
                                                                  uint32_t InFlags, uint32_t* OutStatus,
                                                                  float* DstLeft, float* DstRight,
                                                                  const float* Src)
{
    // Every refusal that logs comes before the lock: the source count is fixed for the context's life.
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, DstLeft && DstRight));
    KYRA_CHECK(kyrAudioCheckSourceIndex(KYRA_FUNCTION_ID, Context, Sound));
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    if (Context->ACDelayLength == 0 &&
        (!zv_IsAligned16(DstLeft) || !zv_IsAligned16(DstRight) || !zv_IsAligned16(Src)))
        return kyrError_AudioBadAlignment;
    if (!Src)
    {
        InFlags |= kyrAudioSpatializationFlag_Silence;
        Src = Context->ACSilence;
    }

    uint32_t status = 0;
    AudioProfiler& profiler = *Context->Profiler;
    profiler.BeginScopeTrace();
    const int64_t t0 = kyrAudioInternal_GetClocks();
    const kyrResult result =
        kyrAudioSpatializeMonoSourceInternal(Context, Sound, InFlags, &status, DstLeft, DstRight, Src);
    kyrAudioCountCall(Context, kyrAudioPerformanceCounter_Spatialization, t0);
    if (OutStatus) *OutStatus = status;
    profiler.EndScopeTrace();
    profiler.Update();
    return result;
}

// Audio path; takes the context lock, the process mutex and the profiler's mutex.
KYR_AUDIO_PATH KYRA_API kyrResult kyrAudio_SpatializeMonoSourceInterleaved(kyrAudioContext Context, int Sound,
                                                                           uint32_t InFlags,
                                                                           uint32_t* OutStatus, float* Dst,
                                                                           const float* Src)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, Dst != nullptr));
    if (Context->ACSampleRate < KYRA_SAMPLE_RATE_MIN || Context->ACSampleRate > KYRA_SAMPLE_RATE_MAX)
    {
        kyrAudioInternal_Log(KYRA_FUNCTION_ID, KYRA_MSG_BAD_CONTEXT_SAMPLE_RATE, Context->ACSampleRate);
        return KYRA_REFUSE(kyrError_AudioUninitialized, KYRA_MSG_NOT_INITIALIZED);
    }
    KYRA_CHECK(kyrAudioCheckSourceIndex(KYRA_FUNCTION_ID, Context, Sound));

    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const int length = Context->ACInputBufferLength;
    const float* left = Context->ACTempLeft;
    const float* right = Context->ACTempRight;
    const kyrResult result = kyrAudio_SpatializeMonoSourceLR(Context, Sound, InFlags, OutStatus,
                                                             Context->ACTempLeft, Context->ACTempRight, Src);
    if (result != 0)
    {
        clear(Dst, 2 * length);
        return result;
    }
    for (int i = 0; i < length; ++i)
    {
        Dst[2 * i] = left[i];
        Dst[2 * i + 1] = right[i];
    }
    return 0;
}

KYRA_API kyrResult kyrAudio_GetPerformanceCounter(kyrAudioContext Context, kyrAudioPerformanceCounter Counter,
                                                  int64_t* Count, double* TimeMicroSeconds)
{
    if (!Context || !Context->ACSources || !Count || !TimeMicroSeconds || Counter < 0 ||
        Counter >= kyrAudioPerformanceCounter_COUNT)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const kyrAudioPerformanceCounterState& counter = Context->ACPerformanceCounters.APC_Counters[Counter];
    *Count = counter.Count;
    *TimeMicroSeconds = static_cast<double>(counter.TotalTime) * 1e6 /
                        static_cast<double>(kyrAudioInternal_GetClocksPerSecond());
    return 0;
}

KYRA_API kyrResult kyrAudio_ResetPerformanceCounter(kyrAudioContext Context,
                                                    kyrAudioPerformanceCounter Counter)
{
    if (!Context || !Context->ACSources || Counter < 0 || Counter >= kyrAudioPerformanceCounter_COUNT)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    kyrAudioPerformanceCounterState& counter = Context->ACPerformanceCounters.APC_Counters[Counter];
    counter.Count = 0;
    counter.TotalTime = 0;
    return 0;
}
