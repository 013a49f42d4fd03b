// Ambisonic streams and the quad-binaural blend of the public interface. A stream handle holds
// the engine decoder, its two output blocks and the context it was created on; process decodes
// into them and interleaves. The render, the reset and the orientation and layout setters take
// that context's lock, since the decoder reads the engine's listener and room, which the context
// functions change under it, and the setters change what the render reads.
#include "KYR_Audio_Internal.h"
#include "KYRAudio_AudioPath.h"

#include "KYRAudio_Ambisonics.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_Profiler.h"

#include <cmath>
#include <mutex>
#include <new>

struct kyrAudioAmbisonicStream_
{
    KyrHQ::AmbisonicStream* AAStream;
    float* AAOutBufferLeft; // decoder output, AudioBufferLength samples (16-byte aligned)
    float* AAOutBufferRight;
    kyrAudioContext AAContext; // the context whose engine the decoder renders on
};

namespace
{
// Anything other than FuMa maps to AmbiX, so callers must pass the value through formatAccepted
// first or an unknown format would be taken for AmbiX.
KyrHQ_AmbisonicFormat engineFormat(kyrAudioAmbisonicFormat format)
{
    return format == kyrAudioAmbisonicFormat_FuMa ? KyrHQ_AmbisonicFormat_FuMa : KyrHQ_AmbisonicFormat_AmbiX;
}

bool formatAccepted(kyrAudioAmbisonicFormat format)
{
    return format == kyrAudioAmbisonicFormat_FuMa || format == kyrAudioAmbisonicFormat_AmbiX;
}

// False as soon as one component is NaN or infinite, which keeps such values out of the engine's
// vectors.
bool finite3(float x, float y, float z)
{
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// Accepts a partly built handle: deleting a null decoder does nothing and each block is tested
// before it is freed. The handle itself must not be null.
void freeStream(kyrAudioAmbisonicStream stream)
{
    delete stream->AAStream;
    if (stream->AAOutBufferLeft) zv_FreeSamples(stream->AAOutBufferLeft);
    if (stream->AAOutBufferRight) zv_FreeSamples(stream->AAOutBufferRight);
    delete stream;
}
} // namespace

KYRA_API kyrResult kyrAudio_CreateAmbisonicStream(kyrAudioContext Context, int SampleRate,
                                                  int AudioBufferLength, kyrAudioAmbisonicFormat format,
                                                  int order, kyrAudioAmbisonicStream* pAmbisonicStream)
{
    (void)SampleRate; // the stream runs at the context's rate
    if (!Context || !Context->ACSources || (order != 1 && order != 2) || !pAmbisonicStream ||
        !formatAccepted(format) || AudioBufferLength <= 0)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);

    kyrAudioAmbisonicStream stream = new (std::nothrow) kyrAudioAmbisonicStream_();
    if (!stream) return kyrError_AudioUnknown;
    try
    {
        stream->AAOutBufferLeft = zv_AllocSamples(AudioBufferLength);
        stream->AAOutBufferRight = zv_AllocSamples(AudioBufferLength);
        if (stream->AAOutBufferLeft && stream->AAOutBufferRight)
            stream->AAStream = new KyrHQ::AmbisonicStream(Context->PAVState->veltra_hq_context,
                                                          AudioBufferLength, order, engineFormat(format));
    }
    catch (const std::bad_alloc&)
    {
        stream->AAStream = nullptr;
    }
    if (stream->AAStream && !stream->AAStream->complete())
    {
        delete stream->AAStream;
        stream->AAStream = nullptr;
    }
    if (!stream->AAStream)
    {
        freeStream(stream);
        return kyrError_AudioUnknown;
    }
    stream->AAContext = Context;
    *pAmbisonicStream = stream;
    return 0;
}

KYRA_API kyrResult kyrAudio_ResetAmbisonicStream(kyrAudioAmbisonicStream AmbisonicStream)
{
    if (!AmbisonicStream) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(AmbisonicStream->AAContext->ACLock);
    AmbisonicStream->AAStream->reset();
    return 0;
}

// The handle is passed by value, so the caller's copy still holds the old address afterwards and
// must not be used again. Null is refused with an error instead of being ignored.
KYRA_API kyrResult kyrAudio_DestroyAmbisonicStream(kyrAudioAmbisonicStream AmbisonicStream)
{
    if (!AmbisonicStream) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    freeStream(AmbisonicStream);
    return 0;
}

// Audio path; takes the stream's context lock, then the engine's process mutex.
KYR_AUDIO_PATH KYRA_API kyrResult
kyrAudio_ProcessAmbisonicStreamInterleaved(kyrAudioContext Context, kyrAudioAmbisonicStream AmbisonicStream,
                                           const float* Src, float* Dst, int NumSamples)
{
    if (!AmbisonicStream || !Src || !Dst || !Context || !Context->ACSources)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    // The layout the render checks and decodes with is set under the same lock.
    std::lock_guard<kyrAudioLock> lock(AmbisonicStream->AAContext->ACLock);
    KyrHQ::AmbisonicStream& stream = *AmbisonicStream->AAStream;
    // Blocks fit the handle's output arrays; the spherical-harmonic filter renders whole
    // context blocks only.
    if (NumSamples < 0 || NumSamples > stream.bufferLength() ||
        (NumSamples > 0 && stream.speakerLayout() == kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics &&
         NumSamples != stream.context()->settings.mAudioBufferSize))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    if (NumSamples == 0) return 0;

    AudioProfiler& profiler = *Context->Profiler;
    profiler.BeginScopeTrace();
    float* left = AmbisonicStream->AAOutBufferLeft;
    float* right = AmbisonicStream->AAOutBufferRight;
    stream.process(Src, left, right, NumSamples);
    for (int i = 0; i < NumSamples; ++i)
    {
        Dst[2 * i] = left[i];
        Dst[2 * i + 1] = right[i];
    }
    profiler.EndScopeTrace();
    return 0;
}

KYRA_API kyrResult kyrAudio_SetAmbisonicOrientation(kyrAudioAmbisonicStream AmbisonicStream,
                                                    float LookDirectionX, float LookDirectionY,
                                                    float LookDirectionZ, float UpDirectionX,
                                                    float UpDirectionY, float UpDirectionZ)
{
    if (!AmbisonicStream || !finite3(LookDirectionX, LookDirectionY, LookDirectionZ) ||
        !finite3(UpDirectionX, UpDirectionY, UpDirectionZ))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(AmbisonicStream->AAContext->ACLock);
    AmbisonicStream->AAStream->setOrientation(KYR::Vector3f(LookDirectionX, LookDirectionY, -LookDirectionZ),
                                              KYR::Vector3f(UpDirectionX, UpDirectionY, -UpDirectionZ));
    return 0;
}

KYRA_API kyrResult kyrAudio_GetAmbisonicOrientation(kyrAudioAmbisonicStream AmbisonicStream,
                                                    float* pLookDirectionX, float* pLookDirectionY,
                                                    float* pLookDirectionZ, float* pUpDirectionX,
                                                    float* pUpDirectionY, float* pUpDirectionZ)
{
    // All six outputs are required; if one is null, none is written.
    if (!AmbisonicStream || !pLookDirectionX || !pLookDirectionY || !pLookDirectionZ || !pUpDirectionX ||
        !pUpDirectionY || !pUpDirectionZ)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    KYR::Vector3f forward, up;
    AmbisonicStream->AAStream->getOrientation(&forward, &up);
    *pLookDirectionX = forward.x;
    *pLookDirectionY = forward.y;
    *pLookDirectionZ = -forward.z;
    *pUpDirectionX = up.x;
    *pUpDirectionY = up.y;
    *pUpDirectionZ = -up.z;
    return 0;
}

KYRA_API kyrResult kyrAudio_SetAmbisonicSpeakerLayout(kyrAudioAmbisonicStream AmbisonicStream,
                                                      kyrAudioAmbisonicSpeakerLayout Layout)
{
    // Compared as the integer a C caller passes, so any value can be refused safely.
    const int value = static_cast<int>(Layout);
    if (!AmbisonicStream || value < kyrAudioAmbisonicSpeakerLayout_Mono ||
        value > kyrAudioAmbisonicSpeakerLayout_20PointElectron)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(AmbisonicStream->AAContext->ACLock);
    AmbisonicStream->AAStream->setSpeakerLayout(Layout);
    return 0;
}

KYRA_API kyrResult kyrAudio_GetAmbisonicSpeakerLayout(kyrAudioAmbisonicStream AmbisonicStream,
                                                      kyrAudioAmbisonicSpeakerLayout* Layout)
{
    if (!AmbisonicStream || !Layout)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    *Layout = AmbisonicStream->AAStream->speakerLayout();
    return 0;
}

KYRA_API kyrResult kyrAudio_GetAmbisonicSpeakerCount(kyrAudioAmbisonicStream AmbisonicStream, int* Count)
{
    if (!AmbisonicStream || !Count)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    *Count = AmbisonicStream->AAStream->speakerCount();
    return 0;
}

KYRA_API kyrResult kyrAudio_GetAmbisonicSpeakerPosition(kyrAudioAmbisonicStream AmbisonicStream,
                                                        int SpeakerIndex, float* PositionX, float* PositionY,
                                                        float* PositionZ)
{
    // The null test on the handle must come before the speakerCount call, which dereferences it.
    // Valid indexes run from 0 to the count minus one.
    if (!AmbisonicStream || !PositionX || !PositionY || !PositionZ || SpeakerIndex < 0 ||
        SpeakerIndex >= AmbisonicStream->AAStream->speakerCount())
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    const KYR::Vector3f p = AmbisonicStream->AAStream->getSpeakerPosition(SpeakerIndex);
    *PositionX = p.x;
    *PositionY = p.y;
    *PositionZ = p.z;
    return 0;
}

// Needs neither a stream nor a context. Order 1 has four channels and order 2 nine, so
// OutAmbisonic must hold that many floats per input sample. Unlike stream processing, a zero
// NumSamples is refused.
KYRA_API kyrResult kyrAudio_MonoToAmbisonic(const float* InMono, float DirectionX, float DirectionY,
                                            float DirectionZ, kyrAudioAmbisonicFormat Format,
                                            int AmbisonicOrder, float* OutAmbisonic, int NumSamples)
{
    if (!InMono || !OutAmbisonic || NumSamples <= 0 || (AmbisonicOrder != 1 && AmbisonicOrder != 2) ||
        !formatAccepted(Format) || !finite3(DirectionX, DirectionY, DirectionZ))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    KyrHQ::AmbisonicStream::monoToAmbisonic(InMono, KYR::Vector3f(DirectionX, DirectionY, DirectionZ),
                                            engineFormat(Format), AmbisonicOrder, OutAmbisonic, NumSamples);
    return 0;
}

// Picks the two renders on either side of the horizontal look angle and cross-fades them linearly,
// frame by frame.
KYRA_API kyrResult kyrAudio_ProcessQuadBinaural(const float* ForwardLR, const float* RightLR,
                                                const float* BackLR, const float* LeftLR,
                                                float LookDirectionX, float LookDirectionY,
                                                float LookDirectionZ, int NumSamples, float* Dst)
{
    (void)LookDirectionY; // the blend follows the horizontal look direction only
    if (!ForwardLR || !RightLR || !BackLR || !LeftLR || !Dst) return kyrError_AudioInvalidParam;
    // NaN would slip through both range comparisons on the angle below and reach the integer cast,
    // so it is stopped here. Y is not tested because it is not used.
    if (!std::isfinite(LookDirectionX) || !std::isfinite(LookDirectionZ)) return kyrError_AudioUnknown;

    const float quarter = 1.5707964f;
    const float turn = 6.2831855f;
    // Zero is forward (-z) and the angle grows to the right: +x gives a quarter turn, +z a half
    // turn. Left comes out negative and is wrapped to three quarters by the next line.
    float angle = atan2f(LookDirectionX, -LookDirectionZ);
    if (angle < 0.0f) angle += turn;
    if (angle < 0.0f || angle > turn) return kyrError_AudioUnknown;

    // Ring order forward, right, back, left.
    const float* const renders[4] = {ForwardLR, RightLR, BackLR, LeftLR};
    // Truncation gives the quadrant. Looking along x = 1, z = 1 yields 2.356, and 2.356 / 1.571 =
    // 1.5 becomes 1, the span from right to back.
    const int q = static_cast<int>(angle / quarter);
    const float* from;
    const float* to;
    float base;
    if (q <= 0)
    {
        from = ForwardLR;
        to = RightLR;
        base = 0.0f;
    }
    else if (q <= 2)
    {
        // q is 1 or 2 here, so q + 1 stays within the four entries.
        from = renders[q];
        to = renders[q + 1];
        base = static_cast<float>(q) * quarter;
    }
    else
    {
        // Takes q = 3 and also q = 4, which occurs when a tiny negative angle plus a full turn
        // rounds to the full turn. Then t comes to about 1 and the result is the forward render.
        from = LeftLR;
        to = ForwardLR;
        base = 4.712389f;
    }
    // Share of the render being turned towards, from 0 to 1. In the 2.356 example, (2.356 - 1.571)
    // / 1.571 = 0.5, an equal mix of right and back.
    const float t = (angle - base) / quarter;
    // Each output sample reads only the same index of its inputs, so Dst may be one of the input
    // buffers. A zero or negative NumSamples writes nothing and still reports success.
    for (int i = 0; i < NumSamples; ++i)
        for (int c = 0; c < 2; ++c)
            Dst[2 * i + c] = t * to[2 * i + c] + (1.0f - t) * from[2 * i + c];
    return 0;
}
