#include "KYRAudio_EarlyReflections.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_DirectPath.h"
#include "KYRAudio_DspUtils.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_ProcessMutex.h"
#include "KYRAudio_VolumetricMath.h"
#include "KYR_AudioShared.h"

namespace KyrHQ
{
namespace
{
// An image below this gain is neither rendered nor mirrored further.
const float kGainFloor = 1e-15f;
// Travel time margin of the budget test that stops the walk.
const float kArrivalMargin = 1.02f;
// Room left after an image's start for its HRIR and interaural delay.
const int kImageHeadroom = 255;
// Delays beyond this many samples are not rendered; keeps every delay within int range.
const float kDelayLimit = 1073741824.0f;
const uint32_t kModulus = 2147483647u;
} // namespace

RandomNumberGenerator::RandomNumberGenerator(uint32_t seed) : mState(seed % kModulus)
{
    if (mState == 0) mState = 1;
}

uint32_t RandomNumberGenerator::nextValue()
{
    // The product reaches 2^47: computed in 64 bits.
    mState = static_cast<uint32_t>(static_cast<uint64_t>(mState) * 48271u % kModulus);
    return mState;
}

KYR::Vector3<float> reflectPointOffWall(const KYR::Vector3<float>& point, KYR::Vector3<float> roomPosition,
                                        const float* dimensions, int wall, float* gainModifier, bool* isValid)
{
    KYR::Vector3<float> p = point - roomPosition;
    const int a = wall / 2;
    const float half = dimensions[a] / 2.0f;
    const bool negativeSide = (wall & 1) != 0;
    // Distance to the wall, positive inside the room.
    const float wallDistance = negativeSide ? p[a] + half : half - p[a];
    p[a] = negativeSide ? p[a] - 2.0f * wallDistance : p[a] + 2.0f * wallDistance;
    *isValid = wallDistance > 0.0f;
    const float fade = dimensions[a] / 4.0f;
    *gainModifier = wallDistance < fade ? wallDistance / fade : 1.0f;
    return p + roomPosition;
}

KYR::Vector3<float> imageSourceOrigin(const HRTFContext& context, const KYR::Vector3<float>& worldPosition)
{
    if (isRoomCentredOnListener(context))
        return context.listener.transform(worldPosition, ListenerTransformMode_PositionOnly);
    return worldPosition;
}

KYR::Vector3<float> imageSourceRoomCentre(const HRTFContext& context)
{
    if (isRoomCentredOnListener(context)) return KYR::Vector3<float>(0.0f, 0.0f, 0.0f);
    return context.settings.mRoom.position;
}

namespace
{
// Renders one image given in the listener's frame, reading the context through inputs.
void renderImage(const ImageFieldInputs& inputs, const KYR::Vector3<float>& position, float gain, int level,
                 ReflectionConfig& config, const HRTFDataSet& dataSet, RandomNumberGenerator* rng,
                 float* reflectionMakeupGain, int* directDelay, int* lastTouchedSample, float* irLeft,
                 float* irRight)
{
    const int sampleRate = inputs.sampleRate;
    float distance, azimuth, elevation;
    vectorToDistanceAndAngles(position, &distance, &azimuth, &elevation);

    float delayF = static_cast<float>(sampleRate) * distance / SPEED_OF_SOUND;
    const bool reflection = level > 0;
    if (reflection && inputs.randomized && rng != nullptr)
        delayF *= 1.0f + 0.02f * static_cast<float>(rng->nextValue()) / 4294967296.0f;
    delayF = std::round(delayF);
    // A non-finite or absurd distance has no image.
    if (!(delayF < kDelayLimit)) return;
    const int delay = static_cast<int>(delayF);

    int start;
    InterpolationMethod method;
    if (reflection)
    {
        start = std::max(delay - *directDelay, 0);
        method = InterpolationMethod_ChooseNearest;
    }
    else
    {
        method = InterpolationMethod_BlendMinDelay;
        if (config.timeOfArrivalEnabled)
        {
            start = std::max(delay - *directDelay, 0);
        }
        else
        {
            *directDelay = delay;
            start = 0;
        }
    }
    if (start + kImageHeadroom >= config.irLengthMax) return;

    // A reflection of a point source at the data set's own rate renders one stored response as it
    // stands: it is mixed straight from the set rather than copied into the scratch first.
    const bool volumetric = config.coefs != nullptr && config.radius > 0.0f &&
                            HRTF_ModeSHMangitudeEnabled.load(std::memory_order_relaxed);
    const bool stored =
        reflection && !volumetric && static_cast<int>(dataSet.Header.SampleRate) == sampleRate;
    float outsideness = 1.0f;
    const float* hrir[2];
    int taps = kHRIRBufferLength;
    // The image's pair synthesised into the scratch (looked up, resampled or volumetric).
    auto synthesise = [&]()
    {
        float* scratch[2] = {config.scratch, config.scratch + kHRIRBufferLength};
        getHRTFInternal(dataSet, azimuth, elevation, distance, method, config, &outsideness, config.fftSetup,
                        config.coefs, scratch, level);
        hrir[0] = scratch[0];
        hrir[1] = scratch[1];
        taps = kHRIRBufferLength;
    };
    if (stored)
    {
        InterpolationSample sample;
        angleToIndex(dataSet, azimuth, elevation, &sample);
        hrir[0] = nearestResponse(dataSet, sample, 0, &taps);
        hrir[1] = nearestResponse(dataSet, sample, 1, &taps);
        // The gains getHRTFInternal gives an image.
        config.NFstates.SetLookupGains();
    }
    else
    {
        synthesise();
    }
    SnowmanConfig head = {};
    head.headRadius = inputs.headRadius;
    int delays[2];
    getITD(position, head, sampleRate, outsideness, delays);

    const float a = kyrAudioShared_CalculateInverseSquaredAttenuationQV7N(distance, config.radius,
                                                                          config.rangeMin, config.rangeMax);
    float g;
    if (config.mode == AttenuationMode_InverseSquared)
    {
        g = a;
    }
    else if (reflection)
    {
        // Reflections keep their level relative to the direct sound.
        g = a * *reflectionMakeupGain;
    }
    else
    {
        g = 1.0f;
        *reflectionMakeupGain = a != 0.0f ? 1.0f / a : 0.0f;
    }
    g *= gain;
    if (!(g > kGainFloor)) return;

    const float earGains[2] = {g * config.NFstates.ILDs[0], g * config.NFstates.ILDs[1]};
    if (stored && !(std::isfinite(earGains[0]) && std::isfinite(earGains[1])))
    {
        // The zero taps of a copy would turn into NaN under such a gain: render the copy.
        synthesise();
    }

    const int n = std::min(config.irLengthMax - start, kHRIRBufferLength);
    float* out[2] = {irLeft, irRight};
    for (int ear = 0; ear < 2; ++ear)
    {
        // Taps past the stored ones, and a response the set does not hold, are zeros: adding them
        // under a finite gain changes no sample (the build buffers never hold -0).
        const int at = start + delays[ear];
        const int count = std::min(std::min(n, taps), config.irLengthMax - at);
        if (count > 0 && hrir[ear] != nullptr)
            Dsp::mixMono(hrir[ear], out[ear] + at, static_cast<size_t>(count), earGains[ear]);
    }
    *lastTouchedSample = std::min(std::max(*lastTouchedSample, start + n + std::max(delays[0], delays[1])),
                                  config.irLengthMax);
}
} // namespace

void ImageFieldInputs::capture(const HRTFContext& context, const HRTFDataSet& set)
{
    listener = context.listener;
    room = context.settings.mRoom;
    sampleRate = context.settings.mSampleRate;
    headRadius = context.snowmanConfig.headRadius;
    randomized = context.settings.mReverbRandomizationEnabled;
    centred = isRoomCentredOnListener(context);
    dataSet = set;
}

ImageFieldWalk::ImageFieldWalk()
    : mInputs(), mConfig(), mGenerator(1), mHasGenerator(false), mMakeupGain(1.0f), mDirectDelay(0),
      mLastTouchedSample(0), mIR{nullptr, nullptr}, mFirst(), mPending(false), mDepth(0)
{
}

void ImageFieldWalk::start(const KYR::Vector3<float>& position, float gain, int level, int reflectionWall,
                           const ReflectionConfig& config, const ImageFieldInputs& inputs,
                           const RandomNumberGenerator* rng, float makeupGain, int directDelay,
                           int lastTouchedSample, float* irLeft, float* irRight)
{
    mInputs = inputs;
    mConfig = config;
    mHasGenerator = rng != nullptr;
    if (rng) mGenerator = *rng;
    mMakeupGain = makeupGain;
    mDirectDelay = directDelay;
    mLastTouchedSample = lastTouchedSample;
    mIR[0] = irLeft;
    mIR[1] = irRight;
    mFirst = Frame{position, gain, level, reflectionWall, 0};
    mPending = true;
    mDepth = 0;
}

void ImageFieldWalk::cancel()
{
    mPending = false;
    mDepth = 0;
}

void ImageFieldWalk::enter(const KYR::Vector3<float>& position, float gain, int level, int reflectionWall)
{
    if (level >= mConfig.levelMax) return;
    const KYR::Vector3<float> rel = mInputs.listener.transform(
        position, mInputs.centred ? ListenerTransformMode_RotationOnly : ListenerTransformMode_Normal);

    if (level > 0 || mConfig.timeOfArrivalEnabled)
    {
        // Stop where even the image's arrival lies beyond the budget; a NaN distance stops too.
        const float arrival = std::round(static_cast<float>(mInputs.sampleRate) * rel.length() /
                                         SPEED_OF_SOUND * kArrivalMargin);
        const float end = mConfig.timeOfArrivalEnabled ? arrival : arrival - static_cast<float>(mDirectDelay);
        if (!(end < static_cast<float>(mConfig.irLengthMax))) return;
    }

    if (level >= mConfig.levelMin)
        renderImage(mInputs, rel, gain, level, mConfig, mInputs.dataSet,
                    mHasGenerator ? &mGenerator : nullptr, &mMakeupGain, &mDirectDelay, &mLastTouchedSample,
                    mIR[0], mIR[1]);

    if (level + 1 == mConfig.levelMax) return;
    if (mDepth == static_cast<int>(sizeof(mStack) / sizeof(mStack[0]))) return;
    mStack[mDepth++] = Frame{position, gain, level, reflectionWall, 0};
}

bool ImageFieldWalk::run(int budget)
{
    if (mPending && budget > 0)
    {
        mPending = false;
        --budget;
        enter(mFirst.position, mFirst.gain, mFirst.level, mFirst.reflectionWall);
    }
    const Room& room = mInputs.room;
    // The room's centre in the walk's frame: the listener (the origin) while the room is centred on
    // it, else the room's world position.
    const KYR::Vector3<float> centre =
        mInputs.centred ? KYR::Vector3<float>(0.0f, 0.0f, 0.0f) : room.position;
    while (mDepth > 0 && budget > 0)
    {
        Frame& f = mStack[mDepth - 1];
        if (f.nextWall == WallMax)
        {
            --mDepth;
            continue;
        }
        const int wall = f.nextWall++;
        // Walls are taken axis by axis (x, y, z), alternating between the two walls of an axis,
        // so every image of the box is reached exactly once.
        if (wall == f.reflectionWall) continue;
        if (f.reflectionWall != WallInvalid && wall / 2 != f.reflectionWall / 2 && wall < f.reflectionWall)
            continue;
        const int a = wall / 2;
        if (f.level == 0)
        {
            // A source beyond or on a wall has no image in it. Measured from the room's centre,
            // in the frame the positions are given in.
            const float p = f.position[a] - centre[a];
            const float half = room.dimensions[a] / 2.0f;
            if ((wall & 1) == 0 ? p > half : p < -half) continue;
        }
        float gainModifier = 1.0f;
        bool isValid = false;
        const KYR::Vector3<float> image =
            reflectPointOffWall(f.position, centre, room.dimensions, wall, &gainModifier, &isValid);
        if (!isValid) continue;
        // The first reflection fades out as the source approaches the wall.
        float childGain = f.gain * room.reflectionCoefficients[wall];
        if (f.level == 0) childGain *= gainModifier;
        // A NaN gain (a NaN coefficient) has no image either.
        if (childGain >= kGainFloor)
        {
            --budget;
            enter(image, childGain, f.level + 1, wall); // may push: f is not used after this
        }
    }
    return !running();
}

void startListenerImageField(ImageFieldWalk& walk, const ReflectionConfig& config, float gain, uint32_t seed,
                             float* irLeft, float* irRight)
{
    const HRTFContext& context = *config.context;
    ImageFieldInputs inputs;
    inputs.capture(context, context.hrtfManager.currentDataSet());
    const RandomNumberGenerator rng(seed);
    const KYR::Vector3<float> origin = imageSourceOrigin(context, context.listener.mPosition);
    walk.start(origin, gain, 0, WallInvalid, config, inputs, &rng, 1.0f, 0, 0, irLeft, irRight);
}

int addListenerImageField(ReflectionConfig& config, float gain, uint32_t seed, float* irLeft, float* irRight)
{
    ImageFieldWalk walk;
    startListenerImageField(walk, config, gain, seed, irLeft, irRight);
    walk.run(INT_MAX);
    config = walk.config();
    return walk.lastTouchedSample();
}

void addOneVirtualSource(const KYR::Vector3<float>& position, float gain, int level, ReflectionConfig& config,
                         const HRTFDataSet& dataSet, RandomNumberGenerator* rng, int reflectionWall,
                         float* reflectionMakeupGain, int* directDelay, int* lastTouchedSample, float* irLeft,
                         float* irRight)
{
    ImageFieldInputs inputs;
    inputs.capture(*config.context, dataSet);
    ImageFieldWalk walk;
    walk.start(position, gain, level, reflectionWall, config, inputs, rng, *reflectionMakeupGain,
               *directDelay, *lastTouchedSample, irLeft, irRight);
    walk.run(INT_MAX);
    config = walk.config();
    if (rng) *rng = walk.generator();
    *reflectionMakeupGain = walk.makeupGain();
    *directDelay = walk.directDelay();
    *lastTouchedSample = walk.lastTouchedSample();
}

void addOneImpulseResponse(const KYR::Vector3<float>& position, float gain, int level,
                           ReflectionConfig& config, const HRTFDataSet& dataSet, RandomNumberGenerator* rng,
                           float* reflectionMakeupGain, int* directDelay, int* lastTouchedSample,
                           float* irLeft, float* irRight)
{
    ImageFieldInputs inputs;
    inputs.capture(*config.context, dataSet);
    renderImage(inputs, position, gain, level, config, dataSet, rng, reflectionMakeupGain, directDelay,
                lastTouchedSample, irLeft, irRight);
}

float lateReverberationTime(const Room& room)
{
    const float W = room.dimensions[0], H = room.dimensions[1], D = room.dimensions[2];
    const float* r = room.reflectionCoefficients;
    const float absorption = H * D * (1.0f - r[0]) + H * D * (1.0f - r[1]) + W * D * (1.0f - r[2]) +
                             W * D * (1.0f - r[3]) + W * H * (1.0f - r[4]) + W * H * (1.0f - r[5]);
    return 0.16f * W * H * D / absorption;
}

int lateReverberationOrder(float reverbTime, float maximumDistance, const Room& room)
{
    const float W = room.dimensions[0], H = room.dimensions[1], D = room.dimensions[2];
    const float scaled = reverbTime * maximumDistance / 100.0f;
    const double diagonal =
        std::sqrt(static_cast<double>(W) * W + static_cast<double>(H) * H + static_cast<double>(D) * D);
    const double n =
        std::trunc(static_cast<double>(scaled) * 0.8 * static_cast<double>(SPEED_OF_SOUND) / diagonal);
    // NaN (a room of zero size) gives no tail, infinity (a room that absorbs nothing) the cap.
    if (!(n >= 1.0)) return 0;
    if (n >= kLateReverberationOrderCap) return kLateReverberationOrderCap;
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------------------------
// Image-source branch: the direct sound with early reflections, and the per-source late tail.

void HRTFEffect::refreshImageSourcePath(float gain, float lateAttenuation, ReflectionConfig& config)
{
    // With the room centred on the listener the images are built around the listener's position.
    const KYR::Vector3<float> origin = imageSourceOrigin(*mContext, mPosition);
    const int length = std::min(renderImageSources(origin, gain, config), mIRCapacity);
    mPostedValid = false;
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        mConvolution->setReverbAttenuation(lateAttenuation);
        mConvolution->setIR(mIR[0], 0, mIR[1], 0, length);
    }
    memset(mIR[0], 0, sizeof(float) * static_cast<size_t>(length));
    memset(mIR[1], 0, sizeof(float) * static_cast<size_t>(length));
}

int HRTFEffect::renderImageSources(const KYR::Vector3<float>& origin, float gain, ReflectionConfig& config)
{
    RandomNumberGenerator rng(mRandomSeed);
    float makeupGain = 1.0f;
    // Without time of arrival the direct sound sets the delay every image is counted from.
    int directDelay = config.timeOfArrivalEnabled ? 0 : -1;
    int lastTouchedSample = 0;
    addOneVirtualSource(origin, gain, 0, config, mContext->hrtfManager.currentDataSet(), &rng, WallInvalid,
                        &makeupGain, &directDelay, &lastTouchedSample, mIR[0], mIR[1]);
    return lastTouchedSample;
}

bool HRTFEffect::lateReverberationRenders() const
{
    // A simple effect's 128-tap buffers hold no tail.
    return mHasPosition && mContext != nullptr && mConvolution != nullptr && mReverbEnabled &&
           !mContext->settings.mSharedReverbEnabled && !mHrtfSimple;
}

void HRTFEffect::requestLateReverberation()
{
    if (mDeferLateReverberation && lateReverberationRenders())
        mLateReverberationPending = true;
    else
        refreshLateReverberation();
}

void HRTFEffect::refreshLateReverberation()
{
    mLateReverberationPending = false;
    if (!mHasPosition || mContext == nullptr || mConvolution == nullptr) return;
    int length = 0;
    if (lateReverberationRenders()) length = std::min(renderLateReverberation(), mIRCapacity);
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        mConvolution->setTailIR(mIR[0], mIR[1], length);
    }
    memset(mIR[0], 0, sizeof(float) * static_cast<size_t>(length));
    memset(mIR[1], 0, sizeof(float) * static_cast<size_t>(length));
}

int HRTFEffect::renderLateReverberation()
{
    HRTFContext& context = *mContext;
    const Room& room = context.settings.mRoom;
    const int order = lateReverberationOrder(lateReverberationTime(room), mMaximumDistance, room);

    ReflectionConfig config;
    memset(&config, 0, sizeof(config));
    config.context = mContext;
    config.scratch = mIRScratch;
    config.mode = mMode;
    config.coefs = mCoefs;
    config.fftSetup = &mFFT;
    config.radius = mRadius;
    config.irLengthMax = mIRCapacity;
    config.levelMin = 3;
    config.levelMax = order;
    config.rangeMin = mMinimumDistance;
    config.rangeMax = mMaximumDistance;
    // Neutral near field: the tail is rendered from the listener's own position.
    NearfieldStates& nf = config.NFstates;
    nf.NFdist = 0.0f;
    nf.ILDs[0] = nf.ILDs[1] = 1.0f;
    nf.ILDscale = nf.diffracMin = nf.HSnormalizer = nf.wetGainNormalized = 1.0f;
    nf.maxItd = 0.002f;

    float gain = RESPONSE_LEVEL;
    if (mMode == AttenuationMode_Fixed) gain *= mFixedGain;
    return addListenerImageField(config, gain, mRandomSeed, mIR[0], mIR[1]);
}
} // namespace KyrHQ
