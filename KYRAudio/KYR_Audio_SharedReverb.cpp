// Shared reverb of a context: once per block the mix runs the engine's shared late reverb over the
// send that the spatialize calls accumulated, adds it to the caller's stereo output, reports
// whether the reverb still sounds and moves the send on to its next queued block. Also the distance range
// over which the send is fed, and the build of the response on the host thread that changes the room or the
// range. The mix allocates nothing and holds the context lock, then the engine's process mutex
// inside the reverb.
#include "KYR_Audio_Internal.h"
#include "KYRAudio_AudioPath.h"

#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_Profiler.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace
{
bool switchOn(const kyrAudioContext_* ctx, kyrAudioEnable what)
{
    return ctx->ACEnabled[what].load(std::memory_order_acquire);
}

// Drops the oldest send block once the mix rendered it: the later blocks move up one place and
// the last one they leave is cleared. A send of one block only clears it.
void consumeOldestSendBlock(kyrAudioContext_* ctx)
{
    const int queued = ctx->ACReverbQueued;
    const size_t stride = static_cast<size_t>(ctx->ACReverbStride);
    if (queued > 0)
        std::memmove(ctx->ACReverbInput, ctx->ACReverbInput + stride, sizeof(float) * stride * queued);
    std::memset(ctx->ACReverbInput + stride * queued, 0,
                sizeof(float) * static_cast<size_t>(ctx->ACInputBufferLength));
    ctx->ACReverbSoundMask = queued > 0 ? ctx->ACReverbQueuedMask[0] : 0;
    ctx->ACReverbHasInput = queued > 0 && ctx->ACReverbQueuedHasInput[0];
    for (int b = 1; b < queued; ++b)
    {
        ctx->ACReverbQueuedMask[b - 1] = ctx->ACReverbQueuedMask[b];
        ctx->ACReverbQueuedHasInput[b - 1] = ctx->ACReverbQueuedHasInput[b];
    }
    if (queued > 0)
    {
        ctx->ACReverbQueuedMask[queued - 1] = 0;
        ctx->ACReverbQueuedHasInput[queued - 1] = false;
        ctx->ACReverbQueued = queued - 1;
    }
}
} // namespace

// Audio path; takes the context lock and the engine's process mutex.
KYR_AUDIO_PATH KYRA_API kyrResult MixInSharedReverbInternal(kyrAudioContext Context, uint32_t InFlags,
                                                            uint32_t* OutStatus, float* DstLeft,
                                                            float* DstRight)
{
    if (!switchOn(Context, kyrAudioEnable_LateReverberation) ||
        switchOn(Context, kyrAudioEnable_PerSourceReverb))
        return kyrError_SharedReverbDisabled;

    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    if (Context->ACDelayLength == 0 && (!zv_IsAligned16(DstLeft) || (DstRight && !zv_IsAligned16(DstRight))))
        return kyrError_AudioBadAlignment;

    const int64_t t0 = kyrAudioInternal_GetClocks();
    const bool hasInput = (InFlags & kyrAudioSpatializationFlag_Silence) == 0 && Context->ACReverbHasInput;
    if (!hasInput && Context->ACSharedReverbTailSamplesRemaining <= 0)
    {
        // The tail has run out: nothing to render, and the send keeps what it holds. A rebuild
        // still goes on, so the response is complete when sound comes back.
        Context->PAVState->veltra_hq_context->reverb.advanceRebuild();
        if (OutStatus) *OutStatus = kyrAudioSpatializationStatus_Finished;
        return 0;
    }

    uint32_t status = kyrAudioSpatializationStatus_Working;
    KyrHQ::HRTFContext& engine = *Context->PAVState->veltra_hq_context;
    engine.settings.mSharedReverbEnabled = !switchOn(Context, kyrAudioEnable_PerSourceReverb);
    const int length = Context->ACInputBufferLength;
    engine.reverb.process(Context->ACReverbInput, DstLeft, DstRight, length);

    if (hasInput)
    {
        Context->ACSharedReverbTailSamplesRemaining = engine.reverb.irLength();
    }
    else
    {
        Context->ACSharedReverbTailSamplesRemaining -= length;
        if (Context->ACSharedReverbTailSamplesRemaining <= 0)
        {
            Context->ACSharedReverbTailSamplesRemaining = -1;
            status |= kyrAudioSpatializationStatus_Finished;
        }
    }

    consumeOldestSendBlock(Context);

    kyrAudioCountCall(Context, kyrAudioPerformanceCounter_SharedReverb, t0);
    if (OutStatus) *OutStatus = status;
    return 0;
}

// Audio path; takes the context lock and the engine's process mutex.
KYR_AUDIO_PATH KYRA_API kyrResult kyrAudio_MixInSharedReverbLR(kyrAudioContext Context, uint32_t InFlags,
                                                               uint32_t* OutStatus, float* DstLeft,
                                                               float* DstRight)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, DstLeft && DstRight));
    AudioProfiler& profiler = *Context->Profiler;
    profiler.BeginScopeTrace();
    const kyrResult result = MixInSharedReverbInternal(Context, InFlags, OutStatus, DstLeft, DstRight);
    profiler.EndScopeTrace();
    return result;
}

// Audio path; takes the context lock and the engine's process mutex.
KYR_AUDIO_PATH KYRA_API kyrResult kyrAudio_MixInSharedReverbInterleaved(kyrAudioContext Context,
                                                                        uint32_t InFlags, uint32_t* OutStatus,
                                                                        float* DstInterleaved)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, DstInterleaved != nullptr));
    return MixInSharedReverbInternal(Context, InFlags, OutStatus, DstInterleaved, nullptr);
}

KYRA_API kyrResult kyrAudio_SetSharedReverbRange(kyrAudioContext Context, float RangeMin, float RangeMax)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context));
    // Non-finite ends are refused too: a range that is not a number would silence the reverb.
    KYRA_CHECK(kyrAudioCheckRange(KYRA_FUNCTION_ID, RangeMin, RangeMax));

    kyrAudioSharedReverbChange change(*Context);
    {
        std::lock_guard<kyrAudioLock> lock(Context->ACLock);
        // Marks the reverb for a rebuild only when the range differs from the one in force.
        Context->PAVState->veltra_hq_context->reverb.setAttenuationSettings(RangeMin, RangeMax);
        Context->Profiler->SetSharedReverbRange(RangeMin, RangeMax);
        change.capture();
    }
    change.finish();
    return 0;
}

KYRA_API kyrResult kyrAudio_GetSharedReverbRange(kyrAudioContext Context, float* pRangeMin, float* pRangeMax)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, pRangeMin && pRangeMax));
    Context->PAVState->veltra_hq_context->reverb.getAttenuationSettings(pRangeMin, pRangeMax);
    return 0;
}

kyrAudioSharedReverbChange::kyrAudioSharedReverbChange(kyrAudioContext_& context)
    : mContext(context), mSerial(context.ACReverbBuildLock), mBuild(new (std::nothrow) KyrHQ::ReverbBuild())
{
}

kyrAudioSharedReverbChange::~kyrAudioSharedReverbChange()
{
    delete mBuild;
}

void kyrAudioSharedReverbChange::capture()
{
    if (!mBuild || !mContext.PAVState || !mContext.PAVState->veltra_hq_context) return;
    KyrHQ::HRTFContext& engine = *mContext.PAVState->veltra_hq_context;
    // The response is built with the jitter the sources' renders will ask for. Without a build
    // (nothing changed, or no buffers) the audio thread rebuilds as before.
    engine.settings.mReverbRandomizationEnabled = switchOn(&mContext, kyrAudioEnable_RandomizeReverb);
    if (!engine.reverb.beginBuild(*mBuild))
    {
        delete mBuild;
        mBuild = nullptr;
    }
}

void kyrAudioSharedReverbChange::finish()
{
    if (!mBuild) return;
    mBuild->run();
    {
        std::lock_guard<kyrAudioLock> lock(mContext.ACLock);
        mContext.PAVState->veltra_hq_context->reverb.install(*mBuild);
    }
    delete mBuild;
    mBuild = nullptr;
}
