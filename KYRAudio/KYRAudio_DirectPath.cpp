#include "KYRAudio_DirectPath.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_DspUtils.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HRTFSpectra.h"
#include "KYRAudio_ProcessMutex.h"
#include "KYRAudio_VolumetricMath.h"
#include "KYR_AudioShared.h"

namespace KyrHQ
{
namespace
{
const float kNearFieldElevationLimit = 89.9f;
// Scratch of the near field: samples 0 to 255 hold the HRIR pair of an image on the image-source
// path, the four-lane frames of the head shadow follow, then the unused copies of lanes 2 and 3.
const int kHeadShadowOffset = 256;
const int kHeadShadowSpareOffset = kHeadShadowOffset + 4 * SIMPLE_IR_LENGTH;
static_assert(kHeadShadowSpareOffset + 2 * SIMPLE_IR_LENGTH <= HRTFEffect::SCRATCH_LENGTH,
              "the near field fits the effect's scratch");

// An angle in degrees brought into [-180, 180] by at most one turn.
inline float wrapHalfTurn(float degrees)
{
    if (degrees > 180.0f) return degrees - 360.0f;
    if (degrees < -180.0f) return degrees + 360.0f;
    return degrees;
}

inline float clampUnit(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// Volumetric synthesis of a source with a radius from the data set's spherical-harmonic
// magnitude spectra; false when it produced no response, so the point-source lookup runs. A set
// registered without magnitude spectra renders every source as a point.
bool synthesiseVolumetricHRTF(const HRTFDataSet& data, float distance, float radius,
                              KYR::Vector3<float> direction, float* outsideness, VolumetricScratch* scratch,
                              float* coefs, float** ir)
{
    if (scratch == nullptr || data.HRTFSphericalHarmonicMagnitudeData == nullptr) return false;
    calculateVolumetricHRTF(data, distance, radius, direction, outsideness, scratch, coefs, ir);
    return true;
}

// Both ears of one direction, blended by method, at the system rate.
void lookupBothEars(const HRTFDataSet& data, float azimuth, float elevation, InterpolationMethod method,
                    int systemRate, float** ir)
{
    InterpolationSample sample;
    angleToIndex(data, azimuth, elevation, &sample);
    sample.method = method;
    interpolateHRTF(data, sample, ir, 0, 1);
    const int dataRate = static_cast<int>(data.Header.SampleRate);
    if (dataRate != systemRate)
    {
        const bool highQuality = method != InterpolationMethod_ChooseNearest;
        resampleInPlace(ir[0], SIMPLE_IR_LENGTH, dataRate, systemRate, highQuality);
        resampleInPlace(ir[1], SIMPLE_IR_LENGTH, dataRate, systemRate, highQuality);
    }
}

// Near-field response of the direct sound: each ear's HRIR from the direction seen from that ear,
// the per-ear level difference and the head-shadow low-pass.
void nearFieldResponse(const HRTFDataSet& data, float azimuth, float elevation, ReflectionConfig& config,
                       float** ir)
{
    NearfieldStates& nf = config.NFstates;
    const float el = std::max(-kNearFieldElevationLimit, std::min(elevation, kNearFieldElevationLimit));
    const float ce = cosf(el * DEGREES_TO_RADIANS);

    const float aL = wrapHalfTurn(azimuth + 90.0f);
    const float aR = wrapHalfTurn(azimuth - 90.0f);
    const float st[2] = {cosf(aL * 0.5f * DEGREES_TO_RADIANS), cosf(aR * 0.5f * DEGREES_TO_RADIANS)};

    // Level: the ear facing the source keeps 1, the far ear falls to 1 - m as the source nears.
    const float d = std::max(nf.actualDistance, nf.headRadius);
    const float m = clampUnit(ce * (1.0f - (d - nf.headRadius) * nf.ILDscale));
    const float e = ce * (nf.NFdist - d) * nf.diffracMin;
    for (int ear = 0; ear < 2; ++ear)
    {
        nf.ILDs[ear] = (1.0f - m) + std::max(st[ear], 0.0f) * m;
        const float shadow = (1.0f - st[ear]) * e;
        const float shadow2 = shadow * shadow;
        nf.diff[ear] = shadow2 * shadow2;
    }

    for (int lane = 0; lane < 4; ++lane)
    {
        const int ear = lane & 1;
        Dsp::IIR1Filter::sCalcCoeffsFromMode(Dsp::LPF, nf.diff[ear], nf.HSfilters.a1_[lane],
                                             nf.HSfilters.b0_[lane], nf.HSfilters.b1_[lane]);
        nf.HSfilters.mode_[lane] = Dsp::LPF;
    }

    // Parallax: the direction of the source as seen from each ear.
    const int systemRate = config.context->settings.mSampleRate;
    const int dataRate = static_cast<int>(data.Header.SampleRate);
    const float sa = sinf(azimuth * DEGREES_TO_RADIANS);
    const float ca = cosf(azimuth * DEGREES_TO_RADIANS);
    for (int ear = 0; ear < 2; ++ear)
    {
        const float earX = ear == 0 ? -nf.headRadius : nf.headRadius;
        const float earAzimuth = atan2f(d * sa - earX, d * ca) * RADIANS_TO_DEGREES;
        nf.azs[ear] = earAzimuth;
        InterpolationSample sample;
        angleToIndex(data, earAzimuth, el, &sample);
        sample.method = InterpolationMethod_BlendMinDelay;
        interpolateHRTF(data, sample, ir, ear, ear);
        if (dataRate != systemRate) resampleInPlace(ir[ear], SIMPLE_IR_LENGTH, dataRate, systemRate, true);
    }

    // Head shadow: frames (left, right, left, right) through the four-lane low-pass.
    float* frames = config.scratch + kHeadShadowOffset;
    Dsp::interleave4x32(ir[0], ir[1], ir[0], ir[1], frames, SIMPLE_IR_LENGTH);
    for (int lane = 0; lane < 4; ++lane)
        nf.HSfilters.x1_[lane] = nf.HSfilters.y1_[lane] = 0.0f;
    nf.HSfilters.processBuffer(frames, frames, SIMPLE_IR_LENGTH);
    float* spare = config.scratch + kHeadShadowSpareOffset;
    Dsp::deinterleave4x32(frames, ir[0], ir[1], spare, spare + SIMPLE_IR_LENGTH, SIMPLE_IR_LENGTH);
}
} // namespace

void NearfieldStates::Init(int sampleRate, float hRadius, float nearFieldRadius)
{
    headRadius = hRadius;
    maxItd = 0.002f;
    ILDs[0] = ILDs[1] = 1.0f;
    wetGainNormalized = 1.0f;
    if (hRadius > 0.0f && hRadius < nearFieldRadius && std::isfinite(nearFieldRadius))
    {
        NFdist = nearFieldRadius;
        HSkw0 = SPEED_OF_SOUND / hRadius / static_cast<float>(sampleRate);
        HSrcpKw0 = static_cast<float>(PI) / HSkw0;
        HSnormalizer = 1.0f / (HSkw0 + 1.0f);
        ILDscale = diffracMin = 1.0f / (nearFieldRadius - hRadius);
    }
    else
    {
        NFdist = 0.0f;
        HSnormalizer = ILDscale = diffracMin = 1.0f;
    }
}

void NearfieldStates::SetActualDistance(float d)
{
    actualDistance = std::max(d, headRadius);
}

bool isListenerInsideRoom(const KYR::Vector3<float>& pos, const float* dims)
{
    return std::fabs(pos.x) <= dims[0] * 0.5f && std::fabs(pos.y) <= dims[1] * 0.5f &&
           std::fabs(pos.z) <= dims[2] * 0.5f;
}

bool isRoomCentredOnListener(const HRTFContext& context)
{
    // With a raycast callback the room stays where the room analyzer puts it.
    return context.listener.mForceCentered && !context.roomAnalyzer.isEnabled();
}

void getHRTFInternal(const HRTFDataSet& data, float azimuth, float elevation, float distance,
                     InterpolationMethod method, ReflectionConfig& config, float* outsideness,
                     VolumetricScratch* fftSetup, float* coefs, float** ir, int level)
{
    *outsideness = 1.0f;
    if (coefs != nullptr && HRTF_ModeSHMangitudeEnabled.load(std::memory_order_relaxed) &&
        config.radius > 0.0f)
    {
        const float a = azimuth * DEGREES_TO_RADIANS;
        const float e = elevation * DEGREES_TO_RADIANS;
        const KYR::Vector3<float> direction(sinf(a) * cosf(e), sinf(e), -(cosf(a) * cosf(e)));
        // The direct sound's coefficients are the source's own; its images use a scratch copy.
        float imageCoefs[HRTFEffect::COEFFICIENT_COUNT];
        if (synthesiseVolumetricHRTF(data, distance, config.radius, direction, outsideness, fftSetup,
                                     level == 0 ? coefs : imageCoefs, ir))
        {
            // The pair is made at the data set's rate, like a looked-up HRIR pair.
            const int dataRate = static_cast<int>(data.Header.SampleRate);
            const int systemRate = config.context->settings.mSampleRate;
            if (dataRate != systemRate)
                for (int ear = 0; ear < 2; ++ear)
                    resampleInPlace(ir[ear], VOLUMETRIC_IR_LENGTH, dataRate, systemRate, true);
            return;
        }
    }

    NearfieldStates& nf = config.NFstates;
    if (nf.NearSource() && level == 0)
    {
        nearFieldResponse(data, azimuth, elevation, config, ir);
        return;
    }

    lookupBothEars(data, azimuth, elevation, method, config.context->settings.mSampleRate, ir);
    nf.SetLookupGains();
}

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
    const bool jitter =
        context.settings.mReverbRandomizationEnabled && !mHrtfSimple &&
        (mReflectionsEnabled || mTimeOfArrivalEnabled || in.headphoneLength > SIMPLE_IR_LENGTH);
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
    NearfieldStates& nf = config.NFstates;
    nf.Init(context.settings.mSampleRate, context.snowmanConfig.headRadius, mNFdist);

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
    const bool imageSources = !mHrtfSimple && (reflections || mTimeOfArrivalEnabled ||
                                               context.headphoneConfig.irLength() > SIMPLE_IR_LENGTH);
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
