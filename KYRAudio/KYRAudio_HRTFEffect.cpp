#include "KYRAudio_HRTFEffect.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <new>

#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_ConvolutionFilterAmbisonic.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFSpectra.h"
#include "KYRAudio_ProcessMutex.h"
#include "Platforms/KYRAudio_Platform.h"

namespace KyrHQ
{
// Responses pass between the build buffers, the posted copies and the filter's short path at a
// single length, so these constants have to change together.
static_assert(ConvolutionFilter::SHORT_IR_LENGTH == SIMPLE_IR_LENGTH,
              "the simple response the effect posts is the one the filter's short path renders");
static_assert(kHRIRBufferLength == SIMPLE_IR_LENGTH && VOLUMETRIC_IR_LENGTH == SIMPLE_IR_LENGTH,
              "interpolated and volumetric responses fill the simple response");

namespace
{
// Added to every history length, so the filter still gets 128 earlier samples when the interaural
// delay is zero.
const int kHistoryMargin = 128;
// Block size and longest response of a simple effect's short-only filter.
const int kSimpleBlockSize = 128;
const int kSimpleIRLengthMaximum = 256;
// Longest interaural delay the history is ever sized for, in samples: far above any head at
// any supported rate, so an absurd rate cannot overflow the history arithmetic.
const double kHistoryDelayMaximum = 1 << 16;
} // namespace

// ---------------------------------------------------------------------------------------------
// Input history

HRTFEffect::MonoBuffer::~MonoBuffer()
{
    if (mStore != nullptr) zv_FreeSamples(mStore);
}

// Never shrinks. Failure is silent and leaves the old buffer in use, so a caller must compare
// mCapacity with what it asked for, as process does. The INT_MAX / 2 limit keeps the doubled store
// size from overflowing int.
void HRTFEffect::MonoBuffer::ensureCapacity(int capacity)
{
    if (mCapacity >= capacity) return;
    if (capacity > INT_MAX / 2) return;
    float* grown = zv_AllocZeroedSamples(2 * capacity);
    if (grown == nullptr) return;
    if (mData != nullptr)
    {
        // Old samples go to the end because the newest sample must stay last. Growing from 128 to
        // 200 puts them at 72..199 and leaves zeros at 0..71, which read as silence before the
        // input began.
        memcpy(grown + (capacity - mCapacity), mData, sizeof(float) * static_cast<size_t>(mCapacity));
        zv_FreeSamples(mStore);
    }
    mStore = grown;
    mData = grown;
    mCapacity = capacity;
}

// Makes room for count new samples at the end of the window; the caller must then overwrite them.
// With a capacity of 1000 and blocks of 300, three calls only advance mData, to 300, 600 and 900.
// On the fourth just 100 samples are free, so the 700 samples still wanted move from 1200 to the
// store's start.
void HRTFEffect::MonoBuffer::consume(int count)
{
    if (mData == nullptr || count <= 0) return;
    // Nothing in the window would survive, so it stays where it is and the caller's new samples
    // replace its contents.
    if (count >= mCapacity) return;
    // The store holds 2 x mCapacity samples: while the window can slide by count, no sample moves.
    const ptrdiff_t free = (mStore + 2 * static_cast<ptrdiff_t>(mCapacity)) - (mData + mCapacity);
    if (count <= free)
    {
        mData += count;
        return;
    }
    // Source and destination can overlap when count is small and the window is near the start of
    // the store, hence memmove.
    memmove(mStore, mData + count, sizeof(float) * static_cast<size_t>(mCapacity - count));
    mData = mStore;
}

void HRTFEffect::MonoBuffer::clear()
{
    // Clearing the window is enough: samples beyond it come into view only through consume, after
    // which process overwrites them.
    if (mData != nullptr) memset(mData, 0, sizeof(float) * static_cast<size_t>(mCapacity));
}

// ---------------------------------------------------------------------------------------------
// Effect

HRTFEffect::HRTFEffect(bool simple)
    : mHrtfSimple(simple), mContext(nullptr), mConvolution(nullptr), mIR{nullptr, nullptr},
      mIRCapacity(SIMPLE_IR_LENGTH), mIRScratch(nullptr), mPosition(0.0f, 0.0f, 0.0f), mHasPosition(false),
      mHasStarted(false), mDirtyReflections(false), mDistance(0.0f),
      mMethod(InterpolationMethod_BlendMinDelay), mRadius(0.0f), mNFdist(1.0f),
      mNFWetGainOverride(1.0f), mNFIlds{0.0f, 0.0f}, mNFDiffs{0.0f, 0.0f}, mMinimumDistance(1.0f),
      mMaximumDistance(100.0f), mMode(AttenuationMode_None), mFixedGain(1.0f), mRcpAttnRange(0.0f), mFFT(),
      mCoefs(nullptr), mCoefsCopy(nullptr), mTimeOfArrivalEnabled(false), mReflectionsEnabled(false),
      mReverbEnabled(false), mDeferLateReverberation(false), mLateReverberationPending(false),
      mRandomSeed(static_cast<unsigned>(time(nullptr))), mConvolutionMode(ConvolutionMode_Mono), mInput(),
      mLastRebuild(), mLastRebuildValid(false), mPostedIR{nullptr, nullptr}, mPostedSpectra{nullptr, nullptr},
      mPostedDelays{0, 0}, mPostedLateAttenuation(1.0f), mPostedSpectral(false),
      mPostedValid(false), mSpectra{nullptr, nullptr}
{
    mIR[0] = zv_AllocZeroedSamples(SIMPLE_IR_LENGTH);
    mIR[1] = zv_AllocZeroedSamples(SIMPLE_IR_LENGTH);
    mIRScratch = zv_AllocSamples(SCRATCH_LENGTH);
    mCoefs = zv_AllocZeroedSamples(COEFFICIENT_COUNT);
    mCoefsCopy = zv_AllocZeroedSamples(COEFFICIENT_COUNT);
    mPostedIR[0] = zv_AllocZeroedSamples(SIMPLE_IR_LENGTH);
    mPostedIR[1] = zv_AllocZeroedSamples(SIMPLE_IR_LENGTH);
    for (int ear = 0; ear < 2; ++ear)
    {
        // The build and posted spectra are exchanged by pointer after a post, so both need the
        // same size.
        mSpectra[ear] = zv_AllocZeroedSamples(HRTFSpectra::SPECTRUM_FLOATS);
        mPostedSpectra[ear] = zv_AllocZeroedSamples(HRTFSpectra::SPECTRUM_FLOATS);
    }
    mAmbisonicRotationMatrix.setIdentity();
}

HRTFEffect::~HRTFEffect()
{
    zv_FreeSamples(mCoefs);
    zv_FreeSamples(mCoefsCopy);
    delete mConvolution;
    zv_FreeSamples(mIRScratch);
    zv_FreeSamples(mIR[0]);
    zv_FreeSamples(mIR[1]);
    zv_FreeSamples(mPostedIR[0]);
    zv_FreeSamples(mPostedIR[1]);
    for (int ear = 0; ear < 2; ++ear)
    {
        zv_FreeSamples(mSpectra[ear]);
        zv_FreeSamples(mPostedSpectra[ear]);
    }
}

KyrHQ_RESULT HRTFEffect::growResponses()
{
    LongResponses grown;
    if (prepareLongResponses(grown) != KyrHQ_SUCCESS) return KyrHQ_RESULT_BAD_ALLOC;
    adoptLongResponses(grown);
    return KyrHQ_SUCCESS;
}

HRTFEffect::LongResponses::~LongResponses()
{
    zv_FreeSamples(mIR[0]);
    zv_FreeSamples(mIR[1]);
}

KyrHQ_RESULT HRTFEffect::prepareLongResponses(LongResponses& grown) const
{
    if (mHrtfSimple || mConvolutionMode != ConvolutionMode_Mono || !mConvolution) return KyrHQ_SUCCESS;
    if (mConvolution->prepareGrowth(REBUILD_IR_LENGTH_MAXIMUM, grown.mFilter) != KyrHQ_SUCCESS)
        return KyrHQ_RESULT_BAD_ALLOC;
    for (int ear = 0; ear < 2; ++ear)
    {
        zv_FreeSamples(grown.mIR[ear]);
        grown.mIR[ear] = zv_AllocZeroedSamples(IR_BUFFER_LENGTH);
    }
    // Storage that could not be had whole is never taken over; its destructor frees the rest.
    grown.mIRCapacity = grown.mIR[0] && grown.mIR[1] ? IR_BUFFER_LENGTH : 0;
    return grown.mIRCapacity > 0 ? KyrHQ_SUCCESS : KyrHQ_RESULT_BAD_ALLOC;
}

void HRTFEffect::adoptLongResponses(LongResponses& grown)
{
    if (mHrtfSimple || mConvolutionMode != ConvolutionMode_Mono || !mConvolution) return;
    if (grown.mIRCapacity <= mIRCapacity) return;
    mConvolution->adoptGrowth(grown.mFilter);
    // Between rebuilds the build buffers hold zeros: nothing to carry over.
    for (int ear = 0; ear < 2; ++ear)
        std::swap(mIR[ear], grown.mIR[ear]);
    std::swap(mIRCapacity, grown.mIRCapacity);
}

KyrHQ_RESULT HRTFEffect::init(HRTFContext* context, ConvolutionMode mode, int ambisonicOrder,
                              KyrHQ_AmbisonicFormat ambisonicFormat, bool longResponses)
{
    if (context == nullptr || (mode != ConvolutionMode_Mono && mode != ConvolutionMode_Ambi))
        return KyrHQ_RESULT_INVALID_PARAMETER;
    // The buffers of the constructor are written at once below: without them nothing can be built.
    if (!mIR[0] || !mIR[1] || !mIRScratch || !mCoefs || !mCoefsCopy || !mPostedIR[0] || !mPostedIR[1] ||
        !mSpectra[0] || !mSpectra[1] || !mPostedSpectra[0] || !mPostedSpectra[1])
        return KyrHQ_RESULT_BAD_ALLOC;

    const AudioSettings& settings = context->settings;
    const HRTFDataSet& data = context->hrtfManager.currentDataSet();
    int channels = 1;
    // The filter is built, and the old one freed, without the process mutex: only the hand-over
    // is serialised, so no render of another context waits on this one's construction.
    ConvolutionFilter* filter = nullptr;
    try
    {
        if (mode == ConvolutionMode_Mono)
        {
            if (mHrtfSimple)
                filter = new ConvolutionFilterMono(kSimpleBlockSize, kSimpleIRLengthMaximum, data,
                                                   context->headphoneConfig, true);
            else
                filter = new ConvolutionFilterMono(settings.mAudioBufferSize,
                                                   longResponses ? REBUILD_IR_LENGTH_MAXIMUM
                                                                 : kSimpleIRLengthMaximum,
                                                   data, context->headphoneConfig, false);
        }
        else
        {
            filter = new ConvolutionFilterAmbisonic(settings.mAudioBufferSize, REBUILD_IR_LENGTH_MAXIMUM,
                                                    ambisonicFormat, ambisonicOrder, data,
                                                    context->headphoneConfig, settings.mSampleRate);
            channels = ambisonicChannelCount(ambisonicOrder);
        }
    }
    catch (const std::bad_alloc&)
    {
        filter = nullptr;
    }
    ConvolutionFilter* old = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        mContext = context;
        old = mConvolution;
        mConvolution = filter;
    }
    delete old;

    prepareVolumetricScratch();

    // The mode is in place before the reset, which keeps an ambisonic decoder positioned.
    mConvolutionMode = mode;
    if (mConvolution && longResponses && mode == ConvolutionMode_Mono && growResponses() != KyrHQ_SUCCESS)
    {
        delete mConvolution;
        mConvolution = nullptr;
    }
    reset();
    if (mode == ConvolutionMode_Ambi) mHasPosition = true;

    // Room for a block of the context's size with the history of the largest head, so that
    // process never allocates while the block size stays within the context's.
    const int block = std::max(settings.mAudioBufferSize, mHrtfSimple ? kSimpleBlockSize : 0);
    mInput.ensureCapacity(historyLengthFor(kMaxHeadRadius) + channels * block);
    mInput.clear();

    return mConvolution != nullptr ? KyrHQ_SUCCESS : KyrHQ_RESULT_BAD_ALLOC;
}

int HRTFEffect::historyLengthFor(float headRadius) const
{
    const int rate = mContext != nullptr ? mContext->settings.mSampleRate : 0;
    double samples = std::ceil(static_cast<double>(rate) * calculateMaxSphereDelay(headRadius));
    // Written as a negated comparison so that NaN also becomes 0; converting NaN to int would be
    // undefined.
    if (!(samples > 0.0)) samples = 0.0;
    samples = std::min(samples, kHistoryDelayMaximum);
    return 2 * static_cast<int>(samples) + kHistoryMargin;
}

int HRTFEffect::historyLength() const
{
    return historyLengthFor(mContext != nullptr ? mContext->snowmanConfig.headRadius : 0.0f);
}

void HRTFEffect::process(const float* in, int inChannelCount, float* outLeft, float* outRight, int length)
{
    if (length <= 0) return;
    const size_t bytes = sizeof(float) * static_cast<size_t>(length);
    // An ambisonic decoder counts as positioned from its reset on, so its input never takes this
    // copy path.
    if (inChannelCount == 1 && !mHasPosition)
    {
        if (outLeft != in) memmove(outLeft, in, bytes);
        if (outRight != in) memmove(outRight, in, bytes);
        return;
    }
    if (mContext == nullptr || mConvolution == nullptr || inChannelCount <= 0)
    {
        memset(outLeft, 0, bytes);
        memset(outRight, 0, bytes);
        return;
    }

    // Runs before the process mutex is taken, so other effects do not wait for it.
    mContext->headphoneConfig.prepare(mConvolution->fftBlockSizeLong());
    const int history = historyLength();
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        const int count = inChannelCount * length;
        const int total = count + history;
        mInput.ensureCapacity(total);
        // Growth may have failed without notice; going on would place the start of the history in
        // front of the buffer.
        if (mInput.mCapacity < total)
        {
            memset(outLeft, 0, bytes);
            memset(outRight, 0, bytes);
            return;
        }
        // The newest samples stay at the end of the buffer whatever the history and block
        // lengths, so the history in front of the block is always the most recent input.
        mInput.consume(count);
        float* end = mInput.mData + mInput.mCapacity;
        memcpy(end - count, in, sizeof(float) * static_cast<size_t>(count));
        // The filter gets the start of the history, not of the block. With a history of 196 and a
        // mono block of 512, the pointer lies 708 samples before the end and the new block begins
        // 196 samples after it.
        mConvolution->process(end - total, inChannelCount, history, outLeft, outRight, length);
    }
    // Set only after the filter has rendered; blocks copied through or silenced return earlier.
    mHasStarted = true;
}

// Reflections and the late tail are switched off here, so a caller that wants them must enable
// them again afterwards. The mutex is recursive, so a thread that already holds it may call this.
void HRTFEffect::reset()
{
    std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
    if (mConvolution != nullptr) mConvolution->reset();
    // Both caches describe what the filter held before its reset. If they stayed valid, the next
    // rebuild with equal inputs or an equal response would be skipped and the filter would never
    // receive it.
    mPostedValid = false;
    mLastRebuildValid = false;
    mDirtyReflections = false;
    mReflectionsEnabled = false;
    mReverbEnabled = false;
    mLateReverberationPending = false;
    mPosition = KYR::Vector3f(0.0f, 0.0f, 1.0f);
    mHasPosition = mConvolutionMode == ConvolutionMode_Ambi;
    mHasStarted = false;
    mInput.clear();
    memset(mIR[0], 0, sizeof(float) * SIMPLE_IR_LENGTH);
    memset(mIR[1], 0, sizeof(float) * SIMPLE_IR_LENGTH);
}

void HRTFEffect::setBlendLength(int length)
{
    if (mConvolution == nullptr || mContext == nullptr) return;
    // Longer requests are cut to one block: 1024 with a block size of 512 becomes 512.
    mConvolution->setBlendLength(std::min(length, mContext->settings.mAudioBufferSize));
}

void HRTFEffect::setTimeOfArrivalEnabled(bool enabled)
{
    if (enabled == mTimeOfArrivalEnabled) return;
    mTimeOfArrivalEnabled = enabled;
    mDirtyReflections = true;
}

void HRTFEffect::setReflectionsEnabled(bool enabled)
{
    if (enabled == mReflectionsEnabled) return;
    mReflectionsEnabled = enabled;
    mDirtyReflections = true;
}

void HRTFEffect::setLateReverberationEnabled(bool enabled)
{
    if (enabled == mReverbEnabled) return;
    mReverbEnabled = enabled;
    // Unlike the reflection and time-of-arrival switches, this does not wait for the next
    // setPosition.
    requestLateReverberation();
}

void HRTFEffect::setPosition(const KYR::Vector3<float>& position)
{
    // Read before the flag is set below, as it decides whether the tail has to be built.
    const bool first = !mHasPosition;
    mPosition = position;
    mHasPosition = true;
    refreshDirectAndEarlyReflections();
    // A tail switched on before there was a position could not be synthesised, so it is requested
    // now. Later moves leave the tail alone.
    if (first && mReverbEnabled) requestLateReverberation();
}

void HRTFEffect::setInterpolationMethod(InterpolationMethod method)
{
    if (method == mMethod) return;
    mMethod = method;
    refreshDirectAndEarlyReflections();
}

void HRTFEffect::prepareVolumetricScratch()
{
    if (mContext == nullptr) return;
    const HRTFDataSet& data = mContext->hrtfManager.currentDataSet();
    // A set without magnitude spectra gives the volumetric path no spectrum length to prepare for.
    if (data.HRTFSphericalHarmonicMagnitudeData == nullptr || data.Header.SpectrumLength == 0) return;
    (void)mFFT.prepare(static_cast<int>(data.Header.SpectrumLength));
}

void HRTFEffect::setAttenuationRange(float minimumDistance, float maximumDistance)
{
    mMinimumDistance = minimumDistance;
    mMaximumDistance = maximumDistance;
    // A range of 1 to 100 m gives 1 / 99, about 0.0101. Equal, inverted or NaN limits fail the
    // comparison and give 0, which avoids a division by zero.
    mRcpAttnRange = minimumDistance < maximumDistance ? 1.0f / (maximumDistance - minimumDistance) : 0.0f;
}

int HRTFEffect::irLength() const
{
    return mConvolution != nullptr ? mConvolution->irLength() : 0;
}

void HRTFEffect::CalculateAmbisonicCoefs(int order, KYR::Vector3<float> direction, float* gains)
{
    // The namespace qualifier is required: without it the name would resolve to this member and
    // recurse without end.
    KyrHQ::CalculateAmbisonicCoefs(order, direction, gains);
}
} // namespace KyrHQ
