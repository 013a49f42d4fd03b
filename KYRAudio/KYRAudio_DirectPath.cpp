// The HRTF effect's rebuild of its direct sound: whether anything it reads has changed, the gains,
// the reverb send and the choice between the simple path and the image sources, and the simple
// path itself, posted as taps or, where the blend is linear in the stored responses (ChooseNearest,
// Blend and BlendMinDelay for a point source outside the near field, at the set's own rate), as the
// set's precomputed spectra (KYRAudio_HRTFSpectra), so that neither the rebuild nor the filter
// transforms it. The response of one direction comes from KYRAudio_HRIRResponse.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_DspUtils.h"
#include "KYRAudio_HRIRResponse.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HRTFSpectra.h"
#include "KYRAudio_ImageSources.h"
#include "KYRAudio_ProcessMutex.h"
#include "KYRAudio_VolumetricMath.h"
#include "KYR_AudioShared.h"

namespace KyrHQ
{
bool HRTFEffect::rebuildUnchanged(RebuildInputs& in) const
{
    const HRTFContext& context = *mContext;
    in = RebuildInputs(); // no padding: every byte is a field
    for (int i = 0; i < 3; ++i)
    {
        in.position[i] = mPosition[i];
        in.listenerPosition[i] = context.listener.mPosition[i];
        for (int j = 0; j < 3; ++j)
            in.listenerOrientation[3 * i + j] = context.listener.mOrientation.M[i][j];
    }
    in.previousDistance = mDistance;
    in.minimumDistance = mMinimumDistance;
    in.maximumDistance = mMaximumDistance;
    in.rcpAttnRange = mRcpAttnRange;
    in.fixedGain = mFixedGain;
    in.radius = mRadius;
    in.nearFieldDistance = mNFdist;
    // Copied as their bits: the public setters store values outside the enumerations as given.
    static_assert(sizeof(mMode) == sizeof(in.mode) && sizeof(mMethod) == sizeof(in.method), "32-bit enums");
    memcpy(&in.mode, &mMode, sizeof(in.mode));
    memcpy(&in.method, &mMethod, sizeof(in.method));
    in.room = context.settings.mRoom;
    in.sampleRate = context.settings.mSampleRate;
    in.headRadius = context.snowmanConfig.headRadius;
    in.headphoneLength = context.headphoneConfig.irLength();
    in.dataSetGeneration = context.hrtfManager.generation();
    in.harmonicOrder = HRTF_SphericalHarmonicOrder.load(std::memory_order_relaxed);
    in.timeOfArrival = mTimeOfArrivalEnabled;
    in.reflections = mReflectionsEnabled;
    in.forceCentred = context.listener.mForceCentered;
    in.roomAnalyzer = context.roomAnalyzer.isEnabled();
    in.harmonicMagnitude = HRTF_ModeSHMangitudeEnabled.load(std::memory_order_relaxed);
    // Jittered images may render differently each time: such a rebuild always runs.
    const bool jitter = context.settings.mReverbRandomizationEnabled && !mHrtfSimple &&
                        rendersImageSources(mReflectionsEnabled, mTimeOfArrivalEnabled, in.headphoneLength);
    return mLastRebuildValid && !jitter && memcmp(&in, &mLastRebuild, sizeof(in)) == 0;
}

void HRTFEffect::refreshDirectAndEarlyReflections()
{
    if (mContext == nullptr || mConvolution == nullptr) return;
    HRTFContext& context = *mContext;
    // Nothing the rebuild reads has changed: the filter holds its response already.
    RebuildInputs inputs;
    if (rebuildUnchanged(inputs)) return;
    mLastRebuild = inputs;

    // Base gain from the distance of the previous rebuild. Past half the maximum distance the
    // inverse-square mode fades the late partitions out with it; everywhere else they play at 1.
    float gain = RESPONSE_LEVEL;
    float lateAttenuation = 1.0f;
    switch (mMode)
    {
    case AttenuationMode_InverseSquared:
        if (mDistance > mMaximumDistance * 0.5f)
        {
            const float t = (mDistance - mMaximumDistance) / (-mMaximumDistance * 0.5f);
            lateAttenuation = t > 0.0f ? t : 0.0f;
            gain = RESPONSE_LEVEL * lateAttenuation;
        }
        break;
    case AttenuationMode_Fixed:
        gain = RESPONSE_LEVEL * mFixedGain;
        break;
    default:
        break;
    }

    // Reflection orders: the direct sound, plus orders 1 and 2 with reflections on. A listener the
    // room is not centred on hears reflections only from inside the room.
    bool reflections = mReflectionsEnabled;
    if (!context.listener.mForceCentered)
        reflections = reflections &&
                      isListenerInsideRoom(context.listener.mPosition, context.settings.mRoom.dimensions);

    // Only a volumetric direct sound writes coefficients, up to the order in use; the rest read 0.
    memset(mCoefs, 0, sizeof(float) * COEFFICIENT_COUNT);
    ReflectionConfig config;
    memset(&config, 0, sizeof(config));
    config.fftSetup = &mFFT;
    config.coefs = mCoefs;
    config.scratch = mIRScratch;
    config.context = mContext;
    config.levelMin = 0;
    config.levelMax = reflections ? 3 : 1;
    config.mode = mMode;
    config.irLengthMax = mIRCapacity; // a response beyond the build buffers is cut off
    config.radius = mRadius;
    config.rangeMin = mMinimumDistance;
    config.rangeMax = mMaximumDistance;
    config.timeOfArrivalEnabled = mTimeOfArrivalEnabled;
    config.sampleRate = inputs.sampleRate;
    NearfieldStates& nf = config.NFstates;
    nf.Init(inputs.sampleRate, inputs.headRadius, mNFdist);

    const KYR::Vector3<float> relative = context.listener.transform(mPosition, ListenerTransformMode_Normal);
    float azimuth = 0.0f, elevation = 0.0f;
    vectorToDistanceAndAngles(relative, &mDistance, &azimuth, &elevation);
    nf.SetActualDistance(mDistance);

    // Shared-reverb send: full inside the minimum distance, falling linearly to 0 at the
    // maximum, lowered further as a near source approaches the head.
    if (nf.NearSource())
    {
        const float x = (nf.actualDistance - nf.headRadius) * nf.ILDscale;
        nf.wetGainNormalized = std::min(x * x, 1.0f);
    }
    else
        nf.wetGainNormalized = 1.0f;
    float send;
    if (mDistance < mMinimumDistance)
        send = REVERB_SEND_GAIN;
    else if (mDistance > mMaximumDistance)
        send = 0.0f;
    else
        send = REVERB_SEND_GAIN * (1.0f - (mDistance - mMinimumDistance) * mRcpAttnRange);
    mNFWetGainOverride = nf.wetGainNormalized * send;

    // A simple effect's buffers and filter hold 128 taps, so it always takes the simple path.
    const bool imageSources =
        !mHrtfSimple && rendersImageSources(reflections, mTimeOfArrivalEnabled, inputs.headphoneLength);
    if (imageSources)
        refreshImageSourcePath(gain, lateAttenuation, config);
    else
        refreshSimplePath(gain, lateAttenuation, config, relative, azimuth, elevation);

    memcpy(mCoefsCopy, mCoefs, sizeof(float) * COEFFICIENT_COUNT);
    mLastRebuildValid = true;
}

bool HRTFEffect::blendsSpectra(const HRTFSpectra* spectra, const HRTFDataSet& data,
                               const ReflectionConfig& config) const
{
    // The blends linear in the stored responses, at the set's own rate (a resampled response is no
    // longer such a blend), for a point source outside the near field, into the mono short path.
    if (spectra == nullptr || mConvolutionMode != ConvolutionMode_Mono || !spectralBlendSupports(mMethod))
        return false;
    if (!mSpectra[0] || !mSpectra[1] || !mPostedSpectra[0] || !mPostedSpectra[1]) return false;
    if (static_cast<int>(data.Header.SampleRate) != mContext->settings.mSampleRate) return false;
    // A source with a radius is synthesised from the set's magnitude spectra where it has them.
    if (HRTF_ModeSHMangitudeEnabled.load(std::memory_order_relaxed) && config.radius > 0.0f &&
        data.HRTFSphericalHarmonicMagnitudeData != nullptr)
        return false;
    const NearfieldStates& nf = config.NFstates;
    return !nf.NearSource();
}

void HRTFEffect::refreshSimplePath(float gain, float lateAttenuation, ReflectionConfig& config,
                                   const KYR::Vector3<float>& relative, float azimuth, float elevation)
{
    HRTFContext& context = *mContext;
    const HRTFManager::Current current = context.hrtfManager.current();
    const HRTFDataSet& data = current.set;
    const bool spectral = blendsSpectra(current.spectra, data, config);
    float outsideness = 1.0f;
    InterpolationSample sample;
    if (spectral)
    {
        // The per-ear gains getHRTFInternal's lookup leaves.
        angleToIndex(data, azimuth, elevation, &sample);
        sample.method = mMethod;
        config.NFstates.SetLookupGains();
    }
    else
        getHRTFInternal(data, azimuth, elevation, mDistance, mMethod, config, &outsideness, &mFFT, mCoefs,
                        mIR, 0);
    int delays[2];
    getITD(relative, context.snowmanConfig, context.settings.mSampleRate, outsideness, delays);

    if (mMode == AttenuationMode_InverseSquared)
        gain *= kyrAudioShared_CalculateInverseSquaredAttenuationQV7N(mDistance, mRadius, mMinimumDistance,
                                                                      mMaximumDistance);
    const NearfieldStates& nf = config.NFstates;
    const float gains[2] = {gain * nf.ILDs[0], gain * nf.ILDs[1]};
    mNFIlds[0] = gains[0];
    mNFIlds[1] = gains[1];
    mNFDiffs[0] = nf.diff[0];
    mNFDiffs[1] = nf.diff[1];
    if (spectral)
    {
        // The ear gains ride on the blend weights: the pair is built and posted as spectra.
        blendSpectra(*current.spectra, sample, gains, mSpectra);
        postSimpleSpectra(delays[0], delays[1], lateAttenuation);
        return;
    }
    Dsp::ampMono(mIR[0], mIR[0], SIMPLE_IR_LENGTH, gains[0]);
    Dsp::ampMono(mIR[1], mIR[1], SIMPLE_IR_LENGTH, gains[1]);
    postSimpleResponse(delays[0], delays[1], lateAttenuation);
    memset(mIR[0], 0, sizeof(float) * SIMPLE_IR_LENGTH);
    memset(mIR[1], 0, sizeof(float) * SIMPLE_IR_LENGTH);
}

void HRTFEffect::postSimpleResponse(int delayLeft, int delayRight, float lateAttenuation)
{
    const size_t bytes = sizeof(float) * SIMPLE_IR_LENGTH;
    if (mPostedValid && !mPostedSpectral && delayLeft == mPostedDelays[0] && delayRight == mPostedDelays[1] &&
        lateAttenuation == mPostedLateAttenuation && memcmp(mIR[0], mPostedIR[0], bytes) == 0 &&
        memcmp(mIR[1], mPostedIR[1], bytes) == 0)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        mConvolution->setReverbAttenuation(lateAttenuation);
        mConvolution->setIR(mIR[0], delayLeft, mIR[1], delayRight, SIMPLE_IR_LENGTH);
    }
    memcpy(mPostedIR[0], mIR[0], bytes);
    memcpy(mPostedIR[1], mIR[1], bytes);
    mPostedDelays[0] = delayLeft;
    mPostedDelays[1] = delayRight;
    mPostedLateAttenuation = lateAttenuation;
    mPostedSpectral = false;
    mPostedValid = true;
}

void HRTFEffect::postSimpleSpectra(int delayLeft, int delayRight, float lateAttenuation)
{
    const size_t bytes = sizeof(float) * HRTFSpectra::SPECTRUM_FLOATS;
    if (mPostedValid && mPostedSpectral && delayLeft == mPostedDelays[0] && delayRight == mPostedDelays[1] &&
        lateAttenuation == mPostedLateAttenuation && memcmp(mSpectra[0], mPostedSpectra[0], bytes) == 0 &&
        memcmp(mSpectra[1], mPostedSpectra[1], bytes) == 0)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        mConvolution->setReverbAttenuation(lateAttenuation);
        mConvolution->setShortSpectra(reinterpret_cast<const complex*>(mSpectra[0]), delayLeft,
                                      reinterpret_cast<const complex*>(mSpectra[1]), delayRight);
    }
    // The filter copied the pair: the build buffers become the record of the post.
    std::swap(mSpectra[0], mPostedSpectra[0]);
    std::swap(mSpectra[1], mPostedSpectra[1]);
    mPostedDelays[0] = delayLeft;
    mPostedDelays[1] = delayRight;
    mPostedLateAttenuation = lateAttenuation;
    mPostedSpectral = true;
    mPostedValid = true;
}
} // namespace KyrHQ
