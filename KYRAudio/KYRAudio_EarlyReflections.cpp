// The HRTF effect's image-source steps: the direct sound with early reflections (orders 1 and 2)
// and the per-source late tail (orders 3 up), each rendered by the image-source walk of
// KYRAudio_ImageSources and handed to the effect's filter.
#include <string.h>

#include <algorithm>
#include <mutex>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_ImageSources.h"
#include "KYRAudio_ProcessMutex.h"

namespace KyrHQ
{
void HRTFEffect::refreshImageSourcePath(float gain, float lateAttenuation, ReflectionConfig& config)
{
    // The walk's snapshot of the context, taken once for this rebuild.
    ImageFieldInputs inputs;
    inputs.capture(*mContext, mContext->hrtfManager.currentDataSet());
    // With the room centred on the listener the images are built around the listener's position.
    const KYR::Vector3<float> origin = imageSourceOrigin(inputs, mPosition);
    const int length = std::min(renderImageSources(inputs, origin, gain, config), mIRCapacity);
    mPostedValid = false;
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        mConvolution->setReverbAttenuation(lateAttenuation);
        mConvolution->setIR(mIR[0], 0, mIR[1], 0, length);
    }
    memset(mIR[0], 0, sizeof(float) * static_cast<size_t>(length));
    memset(mIR[1], 0, sizeof(float) * static_cast<size_t>(length));
}

int HRTFEffect::renderImageSources(const ImageFieldInputs& inputs, const KYR::Vector3<float>& origin,
                                   float gain, ReflectionConfig& config)
{
    RandomNumberGenerator rng(mRandomSeed);
    float makeupGain = 1.0f;
    // Without time of arrival the direct sound sets the delay every image is counted from.
    int directDelay = config.timeOfArrivalEnabled ? 0 : -1;
    int lastTouchedSample = 0;
    addOneVirtualSource(origin, gain, 0, config, inputs, &rng, WallInvalid, &makeupGain, &directDelay,
                        &lastTouchedSample, mIR[0], mIR[1]);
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
    ImageFieldInputs inputs;
    inputs.capture(context, context.hrtfManager.currentDataSet());
    return addListenerImageField(inputs, config, gain, mRandomSeed, mIR[0], mIR[1]);
}
} // namespace KyrHQ
