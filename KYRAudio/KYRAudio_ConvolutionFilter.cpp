#include "KYRAudio_ConvolutionFilter.h"

#include <algorithm>
#include <new>
#include <string.h>

#include "Platforms/KYRAudio_Platform.h"

namespace KyrHQ
{
namespace
{
// dst[i] = src[start + i] for i below count, reading indices before the start of src as zero.
void copyFromHistory(float* dst, const float* src, int start, int count)
{
    int i = 0;
    for (; i < count && start + i < 0; ++i)
        dst[i] = 0.0f;
    if (i < count) memcpy(dst + i, src + start + i, static_cast<size_t>(count - i) * sizeof(float));
}
} // namespace

ConvolutionFilter::ConvolutionFilter(int bufferSize, int irLengthMax, int channelCount,
                                     const HRTFDataSet& data, const HeadphoneConfig& headphone,
                                     bool shortOnly)
    : mShortOnly(shortOnly), mInputChannelCount(channelCount < 1 ? 1 : channelCount), mHeadphone(headphone)
{
    (void)data;
    if (bufferSize < 1) bufferSize = 1;
    if (irLengthMax < 1) irLengthMax = 1;
    const int minBufferSize = (bufferSize < 256 && mInputChannelCount != 1) ? 256 : bufferSize;
    int blockSize = 128;
    while (blockSize < minBufferSize)
        blockSize *= 2;
    mFFTBlockSizeLong = 2 * blockSize;
    mFFTBlockPadding = blockSize - bufferSize;
    mBufferSize = bufferSize;
    mIRLengthMax = irLengthMax;
    mBlockCountMaximum = mInputChannelCount == 1 ? (irLengthMax - 1) / bufferSize + 1 : 1;
    mShortFadeCapacity = std::max(bufferSize, SHORT_FADE_TABLE_MINIMUM);
    allocate(mInputChannelCount, irLengthMax);
    // The correction's transforms for this size exist from now on, so rendering never allocates.
    mHeadphone.reserveFFTSize(mFFTBlockSizeLong);
}

KyrHQ_RESULT ConvolutionFilter::growResponses(int irLengthMax)
{
    GrownStorage storage;
    if (prepareGrowth(irLengthMax, storage) != KyrHQ_SUCCESS) return KyrHQ_RESULT_BAD_ALLOC;
    adoptGrowth(storage);
    return KyrHQ_SUCCESS;
}

ConvolutionFilter::GrownStorage::~GrownStorage()
{
    delete[] mPartitionDirty;
    delete[] mPartitionSilent;
}

KyrHQ_RESULT ConvolutionFilter::prepareGrowth(int irLengthMax, GrownStorage& storage) const
{
    if (mInputChannelCount != 1 || irLengthMax < 1) return KyrHQ_SUCCESS;
    const int N = mFFTBlockSizeLong;
    const int M = (irLengthMax - 1) / mBufferSize + 1;
    const size_t partitions = static_cast<size_t>(std::max(1, partitionCount(irLengthMax)));
    unsigned char* dirty = new (std::nothrow) unsigned char[partitions]();
    unsigned char* silent = new (std::nothrow) unsigned char[partitions]();
    delete[] storage.mPartitionDirty;
    delete[] storage.mPartitionSilent;
    storage.mPartitionDirty = dirty;
    storage.mPartitionSilent = silent;
    if (!dirty || !silent || !storage.X.create({1, M, N / 2}) || !storage.hTarget.create({2, irLengthMax}) ||
        !storage.hTailTarget.create({2, irLengthMax}) || !storage.H.create({2, 1, M, N / 2}))
    {
        storage.X.release();
        storage.hTarget.release();
        storage.hTailTarget.release();
        storage.H.release();
        storage.mIRLengthMax = 0;
        return KyrHQ_RESULT_BAD_ALLOC;
    }
    storage.mIRLengthMax = irLengthMax;
    storage.mBlockCountMaximum = M;
    return KyrHQ_SUCCESS;
}

void ConvolutionFilter::adoptGrowth(GrownStorage& storage)
{
    const int irLengthMax = storage.mIRLengthMax;
    const int N = mFFTBlockSizeLong;
    if (irLengthMax <= mIRLengthMax || mInputChannelCount != 1 || storage.X.dimension(2) != N / 2 ||
        storage.mBlockCountMaximum != (irLengthMax - 1) / mBufferSize + 1)
        return;
    const int oldM = mBlockCountMaximum;
    const int oldPartitions = std::max(1, partitionCount(mIRLengthMax));
    // The ring is laid out again from slot 0: the spectrum p blocks old moves to slot p.
    const size_t spectrum = sizeof(complex) * static_cast<size_t>(N / 2);
    for (int p = 0; p < oldM; ++p)
        memcpy(storage.X.row(0, p), X.row(0, (mCurrentBlock + p) % oldM), spectrum);
    for (int e = 0; e < 2; ++e)
    {
        memcpy(storage.hTarget.row(e), hTarget.row(e), sizeof(float) * static_cast<size_t>(mIRLengthMax));
        memcpy(storage.hTailTarget.row(e), hTailTarget.row(e),
               sizeof(float) * static_cast<size_t>(mIRLengthMax));
        for (int p = 0; p < oldM; ++p)
            memcpy(storage.H.row(e, 0, p), H.row(e, 0, p), spectrum);
    }
    memcpy(storage.mPartitionDirty, mPartitionDirty, static_cast<size_t>(oldPartitions));
    memcpy(storage.mPartitionSilent, mPartitionSilent, static_cast<size_t>(oldPartitions));
    X.swap(storage.X);
    hTarget.swap(storage.hTarget);
    hTailTarget.swap(storage.hTailTarget);
    H.swap(storage.H);
    std::swap(mPartitionDirty, storage.mPartitionDirty);
    std::swap(mPartitionSilent, storage.mPartitionSilent);
    mCurrentBlock = 0;
    mBlockCountMaximum = storage.mBlockCountMaximum;
    storage.mIRLengthMax = mIRLengthMax;
    storage.mBlockCountMaximum = oldM;
    mIRLengthMax = irLengthMax;
}

void ConvolutionFilter::allocate(int channelCount, int irLengthMax)
{
    const int N = mFFTBlockSizeLong;
    const int M = mBlockCountMaximum;
    bool ok = true;
    ok = ok && mInputSignal.create({channelCount, N});
    ok = ok && X.create({channelCount, M, N / 2});
    ok = ok && hTarget.create({2, irLengthMax});
    ok = ok && hTailTarget.create({2, irLengthMax});
    ok = ok && H.create({2, channelCount, M, N / 2});
    ok = ok && y.create({2, N});
    ok = ok && mShortHStore.create({2, 3, SHORT_SPECTRUM_LENGTH});
    ok = ok && mShortYStore.create({2, 3, SHORT_FFT_SIZE});
    ok = ok && mShortInput.create({2, SHORT_FFT_SIZE});
    ok = ok && mShortSpectra.create({SHORT_PASSES_MAXIMUM, SHORT_FFT_SIZE / 2});
    ok = ok && mShortTaps.create({2, SHORT_IR_LENGTH});
    ok = ok && mShortFadeGains.create({2, mShortFadeCapacity});
    ok = ok && mTailOut.create({2, N / 2});
    ok = ok && mLongFadeGains.create({2, mBufferSize});
    ok = ok && mHeadphoneStage.create(N);
    ok = ok && (hTemp = zv_AllocZeroedSamples(N)) != nullptr;
    ok = ok && (Y_temp = reinterpret_cast<complex*>(zv_AllocZeroedSamples(N))) != nullptr;
    ok = ok && (y_temp = zv_AllocZeroedSamples(N)) != nullptr;
    ok = ok && (mWork = zv_AllocZeroedSamples(N)) != nullptr;
    ok = ok && (mShortWindow = zv_AllocZeroedSamples(SHORT_FFT_SIZE)) != nullptr;
    ok = ok && (mShortFadeStep = zv_AllocZeroedSamples(SHORT_IR_LENGTH)) != nullptr;
    // At least one partition, and a size the allocator can take whatever the arguments were.
    const size_t partitions = static_cast<size_t>(std::max(1, partitionCount(irLengthMax)));
    ok = ok && (mPartitionDirty = new (std::nothrow) unsigned char[partitions]()) != nullptr;
    ok = ok && (mPartitionSilent = new (std::nothrow) unsigned char[partitions]()) != nullptr;
    if (ok)
    {
        for (int e = 0; e < 2; ++e)
        {
            for (int i = 0; i < 3; ++i)
                mShortResponses[e][i] = {mShortHStore.row(e, i), mShortYStore.row(e, i), false, false};
            mShortH[e] = &mShortResponses[e][0];
            mShortHFading[e] = &mShortResponses[e][1];
            mShortHTarget[e] = &mShortResponses[e][2];
        }
        mFFTLong = new (std::nothrow) PFFFT(N);
        mFFTShort = new (std::nothrow) PFFFT(SHORT_FFT_SIZE);
        ok = mFFTLong && mFFTLong->valid() && mFFTShort && mFFTShort->valid();
    }
    if (!ok)
    {
        releaseAll();
        throw std::bad_alloc();
    }
}

void ConvolutionFilter::releaseAll()
{
    delete mFFTLong;
    delete mFFTShort;
    mFFTLong = nullptr;
    mFFTShort = nullptr;
    zv_ReleaseSamples(hTemp);
    float* yt = reinterpret_cast<float*>(Y_temp);
    zv_ReleaseSamples(yt);
    Y_temp = nullptr;
    zv_ReleaseSamples(y_temp);
    zv_ReleaseSamples(mWork);
    zv_ReleaseSamples(mShortWindow);
    zv_ReleaseSamples(mShortFadeStep);
    delete[] mPartitionDirty;
    delete[] mPartitionSilent;
    mPartitionDirty = mPartitionSilent = nullptr;
    mInputSignal.release();
    X.release();
    hTarget.release();
    hTailTarget.release();
    H.release();
    y.release();
    mShortHStore.release();
    mShortYStore.release();
    mShortInput.release();
    mShortSpectra.release();
    mShortTaps.release();
    mShortFadeGains.release();
    mTailOut.release();
    mLongFadeGains.release();
    mHeadphoneStage.release();
}

ConvolutionFilter::~ConvolutionFilter()
{
    releaseAll();
}

KyrHQ_RESULT ConvolutionFilter::setRotation(const HRTFDataSet& data, const KYR::Matrix3<float>& mtrx)
{
    (void)data;
    (void)mtrx;
    return KyrHQ_RESULT_UNINITIALIZED;
}

void ConvolutionFilter::setIR(const float* irLeft, int delayLeft, const float* irRight, int delayRight,
                              int length)
{
    length = std::max(0, std::min(length, mIRLengthMax));
    const float* irs[2] = {irLeft, irRight};
    for (int e = 0; e < 2; ++e)
        markPartitionsDirty(hTarget.row(e), irs[e], length, mIRLengthTarget);
    // A delay can only look back into the history.
    delayTarget[0] = std::max(0, delayLeft);
    delayTarget[1] = std::max(0, delayRight);
    mDirectDirtyLength = std::max(mDirectDirtyLength, std::max(length, mIRLengthTarget));
    mIRLengthTarget = length;
    mShortSpectraPosted = false;
    hasTarget = true;
}

void ConvolutionFilter::setShortSpectra(const complex* left, int delayLeft, const complex* right,
                                        int delayRight)
{
    // Taps a longer earlier post left beyond the short length are cleared as a 128-tap setIR would;
    // the first 128 stay as they were and keep describing the long path's first partition.
    const int length = std::min(SHORT_IR_LENGTH, mIRLengthMax);
    for (int e = 0; e < 2; ++e)
        markPartitionsDirty(hTarget.row(e), hTarget.row(e), length, mIRLengthTarget);
    const size_t bytes = sizeof(complex) * SHORT_SPECTRUM_LENGTH;
    memcpy(mShortHTarget[0]->h, left, bytes);
    memcpy(mShortHTarget[1]->h, right, bytes);
    delayTarget[0] = std::max(0, delayLeft);
    delayTarget[1] = std::max(0, delayRight);
    mDirectDirtyLength = std::max(mDirectDirtyLength, std::max(length, mIRLengthTarget));
    mIRLengthTarget = length;
    mShortSpectraPosted = true;
    hasTarget = true;
}

void ConvolutionFilter::setTailIR(float* irLeft, float* irRight, int length)
{
    length = std::max(0, std::min(length, mIRLengthMax));
    float* irs[2] = {irLeft, irRight};
    for (int e = 0; e < 2; ++e)
        markPartitionsDirty(hTailTarget.row(e), irs[e], length, mIRTailLengthTarget);
    mTailDirtyLength = std::max(mTailDirtyLength, std::max(length, mIRTailLengthTarget));
    mIRTailLengthTarget = length;
    hasTarget = true;
}

// Copies length taps of ir into target and zeroes the taps up to previousLength (the rest of the
// row already is zero), flagging every partition whose taps differ bit for bit from what target held.
void ConvolutionFilter::markPartitionsDirty(float* target, const float* ir, int length, int previousLength)
{
    const int U = mBufferSize;
    for (int start = 0; start < length; start += U)
    {
        const size_t bytes = static_cast<size_t>(std::min(U, length - start)) * sizeof(float);
        if (memcmp(target + start, ir + start, bytes) == 0) continue;
        mPartitionDirty[start / U] = 1;
        memcpy(target + start, ir + start, bytes);
    }
    if (length < previousLength)
    {
        memset(target + length, 0, static_cast<size_t>(previousLength - length) * sizeof(float));
        for (int p = length / U; p < partitionCount(previousLength); ++p)
            mPartitionDirty[p] = 1;
    }
}

void ConvolutionFilter::setBlendLength(int length)
{
    mBlendLength = std::max(0, length);
}

int ConvolutionFilter::irLength() const
{
    // The correction filters the direct response, so it rings on after it; the tail is added
    // uncorrected.
    int direct = std::max(mIRLength, mIRLengthTarget);
    if (direct > 0 && mHeadphone.irLength() >= 2) direct += std::max(0, mHeadphone.resampledLength() - 1);
    return std::max(direct, std::max(mIRTailLength, mIRTailLengthTarget));
}

void ConvolutionFilter::reset()
{
    mInputSignal.clear();
    X.clear();
    hTarget.clear();
    hTailTarget.clear();
    H.clear();
    y.clear();
    mShortHStore.clear();
    mShortYStore.clear();
    mShortInput.clear();
    for (auto& ear : mShortResponses)
        for (ShortResponse& r : ear)
            r.silent = r.kept = false;
    mShortInputKept = mShortWindowKept = false;
    mShortSpectra.clear();
    mShortTaps.clear();
    mShortTapsValid = false;
    mShortSpectraPosted = false;
    mTailOut.clear();
    const int N = mFFTBlockSizeLong;
    memset(hTemp, 0, static_cast<size_t>(N) * sizeof(float));
    memset(Y_temp, 0, static_cast<size_t>(N) * sizeof(float));
    memset(y_temp, 0, static_cast<size_t>(N) * sizeof(float));
    memset(mShortWindow, 0, SHORT_FFT_SIZE * sizeof(float));
    mIRLength = mIRLengthTarget = mIRTailLength = mIRTailLengthTarget = 0;
    delayTarget[0] = delayTarget[1] = 0;
    hasStarted = hasTarget = false;
    mRingFilled = 0;
    mLongBlocksWritten = 0;
    mDirectDirtyLength = mTailDirtyLength = 0;
    memset(mPartitionDirty, 0, static_cast<size_t>(partitionCount(mIRLengthMax)));
    memset(mPartitionSilent, 0, static_cast<size_t>(partitionCount(mIRLengthMax)));
    mHeadphoneStage.reset();
}

// Keeps mInputSignal[c][0 .. B-1] equal to the B samples before the next block, without
// transforming (blocks rendered on the short path).
void ConvolutionFilter::pushHistory(const float* block, int channelCount, int frames)
{
    const int B = mFFTBlockSizeLong / 2;
    for (int c = 0; c < mInputChannelCount; ++c)
    {
        float* w = mInputSignal.row(c);
        const int keep = std::max(0, B - frames);
        memmove(w, w + (B - keep), static_cast<size_t>(keep) * sizeof(float));
        if (channelCount == 1 && c == 0)
        {
            memcpy(w + keep, block + (frames - (B - keep)), static_cast<size_t>(B - keep) * sizeof(float));
            continue;
        }
        for (int i = keep; i < B; ++i)
        {
            const int frame = frames - (B - i);
            w[i] = c < channelCount ? block[frame * channelCount + c] : 0.0f;
        }
    }
}

// Long path input: the window [B past samples | block | zeros] of every channel is transformed
// into the newest ring slot, then the history moves on by the block.
void ConvolutionFilter::transformInput(const float* block, int channelCount, int frames)
{
    const int N = mFFTBlockSizeLong;
    const int B = N / 2;
    for (int c = 0; c < mInputChannelCount; ++c)
    {
        float* w = mInputSignal.row(c);
        if (channelCount == 1 && c == 0)
            memcpy(w + B, block, static_cast<size_t>(frames) * sizeof(float));
        else
            for (int i = 0; i < frames; ++i)
                w[B + i] = c < channelCount ? block[i * channelCount + c] : 0.0f;
        memset(w + B + frames, 0, static_cast<size_t>(B - frames) * sizeof(float));
        mFFTLong->processForward(w, reinterpret_cast<float*>(X.row(c, mCurrentBlock)), mWork);
        memmove(w, w + frames, static_cast<size_t>(B) * sizeof(float));
    }
    mRingFilled = std::min(mRingFilled + 1, mBlockCountMaximum);
}

void ConvolutionFilter::process(const float* inbuffer, int channelCount, int inHistoryLength, float* outLeft,
                                float* outRight, int length)
{
    if (length <= 0) return;
    KYR_DCHECK(channelCount >= 1 && channelCount <= mInputChannelCount);
    if (!hasStarted && !hasTarget)
    {
        memset(outLeft, 0, static_cast<size_t>(length) * sizeof(float));
        memset(outRight, 0, static_cast<size_t>(length) * sizeof(float));
        return;
    }
    const bool longIR =
        (mIRLength != 0 && mIRLength != SHORT_IR_LENGTH) || mIRLengthTarget != SHORT_IR_LENGTH;
    // The long path renders at most one hop, and never more than it was given.
    const int frames = std::min(length, mBufferSize);
    const float* block = inbuffer + inHistoryLength;
    if (longIR)
    {
        transformInput(block, channelCount, frames);
    }
    else
    {
        pushHistory(block, channelCount, length);
        mRingFilled = 0; // spectra older than this block no longer match the history
    }

    const bool doFade = hasStarted && hasTarget;
    const bool processIR = !hasStarted;
    // The first pass stores its samples (a fade-out pass its faded ones, as x + 0 so that a -0 reads
    // as the sum onto a cleared output would), the fade-in pass adds where the fade-out wrote and
    // stores beyond. Only frames the long path does not render are cleared here.
    if (longIR && length > frames)
    {
        memset(outLeft + frames, 0, static_cast<size_t>(length - frames) * sizeof(float));
        memset(outRight + frames, 0, static_cast<size_t>(length - frames) * sizeof(float));
    }
    mTailRendered = false;
    mTailLimit = frames;
    mLongHeld = false;

    if (doFade && mIRLength == SHORT_IR_LENGTH && mIRLengthTarget == SHORT_IR_LENGTH)
    {
        swapShortIR(inbuffer, inHistoryLength, outLeft, outRight, length);
    }
    else
    {
        runPass(inbuffer, inHistoryLength, outLeft, outRight, length, frames, processIR, doFade, doFade);
        if (doFade) runPass(inbuffer, inHistoryLength, outLeft, outRight, length, frames, true, true, false);
    }

    // Headphone correction of the realtime output, then the uncorrected tail.
    float* outs[2] = {outLeft, outRight};
    mHeadphoneStage.process(mHeadphone, *mFFTLong, mWork, Y_temp, y_temp, outs, length);
    if (mTailRendered)
    {
        for (int k = 0; k < mTailLimit; ++k)
        {
            outLeft[k] += mTailOut.row(0)[k];
            outRight[k] += mTailOut.row(1)[k];
        }
    }

    if (longIR) mCurrentBlock = mCurrentBlock == 0 ? mBlockCountMaximum - 1 : mCurrentBlock - 1;
    if (mIRLength != SHORT_IR_LENGTH) forgetShortOutput();
    hasStarted = true;
}

void ConvolutionFilter::runPass(const float* inbuffer, int inHistoryLength, float* outLeft, float* outRight,
                                int length, int frames, bool processIR, bool doFade, bool fadeOut)
{
    if (processIR)
    {
        if (mIRLengthTarget == SHORT_IR_LENGTH)
        {
            prepareShortIR();
        }
        else
        {
            mLongResponseChanged = true;
            prepareLongIR();
        }
    }
    if (mIRLength == SHORT_IR_LENGTH)
    {
        processShortIR(inbuffer, inHistoryLength, outLeft, outRight, length, doFade, fadeOut);
        // A short fade-in stores its samples from the blend length on over what the fade-out pass
        // left there, the tail of a long response included.
        if (!fadeOut && mTailRendered) mTailLimit = std::min(mTailLimit, doFade ? mBlendLength : 0);
    }
    else
    {
        processLongIR(inbuffer + inHistoryLength, outLeft, outRight, frames, doFade, fadeOut);
    }
}

// An ear whose taps equal those its spectrum was computed from keeps the spectrum; a new spectrum
// goes to the response the ear's current one leaves for a swap's fade-out.
void ConvolutionFilter::prepareShortIR()
{
    if (mShortSpectraPosted)
    {
        // A spectrum equal to the current one bit for bit counts as unchanged, as equal taps do.
        const size_t spectrumBytes = sizeof(complex) * SHORT_SPECTRUM_LENGTH;
        for (int e = 0; e < 2; ++e)
        {
            delay[e] = delayTarget[e];
            mShortChanged[e] = memcmp(mShortHTarget[e]->h, mShortH[e]->h, spectrumBytes) != 0;
            if (!mShortChanged[e]) continue;
            ShortResponse* spare = mShortHFading[e];
            mShortHFading[e] = mShortH[e];
            mShortH[e] = mShortHTarget[e];
            mShortHTarget[e] = spare;
            ShortResponse& r = *mShortH[e];
            r.kept = false;
            bool silent = true;
            for (int v = 0; v < SHORT_SPECTRUM_LENGTH && silent; ++v)
                silent = r.h[v].re == 0.0f && r.h[v].im == 0.0f;
            r.silent = silent;
        }
        mShortTapsValid = false; // mShortH no longer comes from mShortTaps
        mShortSpectraPosted = false;
        mIRLength = mIRLengthTarget;
        hasTarget = false;
        return;
    }
    const int taps = std::min(SHORT_IR_LENGTH, mIRLengthMax);
    const size_t bytes = static_cast<size_t>(taps) * sizeof(float);
    for (int e = 0; e < 2; ++e)
    {
        const float* target = hTarget.row(e);
        delay[e] = delayTarget[e];
        mShortChanged[e] = !mShortTapsValid || memcmp(target, mShortTaps.row(e), bytes) != 0;
        if (!mShortChanged[e]) continue;
        memcpy(mShortTaps.row(e), target, bytes);
        std::swap(mShortH[e], mShortHFading[e]);
        ShortResponse& r = *mShortH[e];
        r.kept = false;
        bool silent = true;
        for (int t = 0; t < taps && silent; ++t)
            silent = target[t] == 0.0f;
        r.silent = silent;
        memcpy(hTemp, target, bytes);
        memset(hTemp + taps, 0, static_cast<size_t>(SHORT_FFT_SIZE - taps) * sizeof(float));
        mFFTShort->processForward(hTemp, reinterpret_cast<float*>(r.h), mWork);
    }
    mShortTapsValid = true;
    // hTemp's upper half [B, N) must read as zero again for the long path.
    memset(hTemp, 0, SHORT_FFT_SIZE * sizeof(float));
    mIRLength = mIRLengthTarget;
    hasTarget = false;
}

void ConvolutionFilter::processShortIR(const float* inbuffer, int inHistoryLength, float* outLeft,
                                       float* outRight, int length, bool doFade, bool fadeOut)
{
    float* outs[2] = {outLeft, outRight};
    ShortPass passes[2];
    for (int e = 0; e < 2; ++e)
        passes[e] = {mShortH[e], delay[e], doFade, fadeOut, outs[e]};
    renderShort(passes, 2, inbuffer, inHistoryLength, length);
}

// A swap between two 128-tap responses: the fade-out and the fade-in pass of each ear step by step,
// so that every input window is transformed once for all passes that read it.
void ConvolutionFilter::swapShortIR(const float* inbuffer, int inHistoryLength, float* outLeft,
                                    float* outRight, int length)
{
    const int fadingDelay[2] = {delay[0], delay[1]};
    prepareShortIR();
    float* outs[2] = {outLeft, outRight};
    ShortPass passes[4];
    for (int e = 0; e < 2; ++e)
    {
        // A take-over that kept the spectrum fades the same response out and in (sharing its
        // output, whatever the delays); one that changed it fades out the response it replaced.
        ShortResponse* fading = mShortChanged[e] ? mShortHFading[e] : mShortH[e];
        passes[2 * e] = {fading, fadingDelay[e], true, true, outs[e]};
        passes[2 * e + 1] = {mShortH[e], delay[e], true, false, outs[e]};
    }
    renderShort(passes, 4, inbuffer, inHistoryLength, length);
}

// Nothing kept describes the next block's history any more.
void ConvolutionFilter::forgetShortOutput()
{
    for (auto& ear : mShortResponses)
        for (ShortResponse& r : ear)
            r.kept = false;
    mShortInputKept = mShortWindowKept = false;
}

// Gains of a short-path fade for samples [pos, pos + count) of the block (count within one step):
// each step's ramp starts from pos / L and adds the step +-1/L before each sample, 1/256 included.
const float* ConvolutionFilter::shortFadeGains(int pos, int count, bool fadeOut)
{
    const int L = mBlendLength;
    auto ramp = [L](float* gains, int from, int samples, bool out)
    {
        const float t = static_cast<float>(from) / static_cast<float>(L);
        const float increment = (out ? -1.0f : 1.0f) / static_cast<float>(L) / SHORT_FFT_SIZE;
        float gain = (out ? 1.0f - t : t) / SHORT_FFT_SIZE;
        for (int k = 0; k < samples; ++k)
        {
            gain += increment;
            gains[k] = gain;
        }
    };
    if (L > mShortFadeCapacity)
    {
        ramp(mShortFadeStep, pos, count, fadeOut);
        return mShortFadeStep;
    }
    if (mShortFadeLength != L)
    {
        for (int dir = 0; dir < 2; ++dir)
            for (int from = 0; from < L; from += SHORT_IR_LENGTH)
                ramp(mShortFadeGains.row(dir) + from, from, std::min(L - from, SHORT_IR_LENGTH), dir == 0);
        mShortFadeLength = L;
    }
    return mShortFadeGains.row(fadeOut ? 0 : 1) + pos;
}

// Steps of up to 128 samples. In each step the window [128 samples before the step | the step |
// zeros] is transformed once; each response multiplies it and transforms back once, and each pass
// reads its output at its delay: the samples the delay reaches before the step come from the
// response's kept output. A response without a kept output first computes it from the 256 samples
// before the block (the last step's window of the previous block when that is what it was). A pass
// that cannot use a kept output transforms the window at its delay instead (once per distinct
// delay in a step). A fade-out pass (always the first of its ear) stores its faded samples and
// ends at the blend length; any other pass adds its faded samples and stores the rest. Passes of
// one ear come in rendering order, so every output sample sees the same operations in the same
// order as when each pass runs over the whole block on its own.
void ConvolutionFilter::renderShort(const ShortPass* passes, int count, const float* inbuffer,
                                    int inHistoryLength, int length)
{
    const int K = SHORT_IR_LENGTH;
    const int L = mBlendLength;
    const float scale = 1.0f / SHORT_FFT_SIZE;
    float* w = mShortWindow;
    float* ye = y.row(0);                                               // output of a delayed window
    float* yk = y.row(1);                                               // output of an undelayed window
    float* input = mShortInput.row(0);                                  // [256]
    complex* spectrum = reinterpret_cast<complex*>(mShortInput.row(1)); // undelayed window

    // A kept output comes from this block's own input only when the block has at least 128
    // samples; it reaches back 128 samples, and the history must hold what the delay reads.
    const bool keep = length >= K;
    bool kept[SHORT_PASSES_MAXIMUM];
    int span = 0; // input samples before the block that the kept outputs read depend on
    for (int i = 0; i < count; ++i)
    {
        const ShortPass& p = passes[i];
        const bool renders = !(p.fadeOut && (!p.doFade || L <= 0));
        kept[i] = keep && renders && !p.r->silent && p.delay <= K && p.delay + K <= inHistoryLength;
        if (kept[i]) span = std::max(span, p.delay + K - 1);
    }
    if (span > 0)
    {
        // What was kept holds for this block when the samples it was computed from are this
        // block's history.
        if (!mShortInputKept || memcmp(inbuffer + inHistoryLength - span, input + SHORT_FFT_SIZE - span,
                                       static_cast<size_t>(span) * sizeof(float)) != 0)
            forgetShortOutput();
        bool windowReady = mShortWindowKept;
        for (int i = 0; i < count; ++i)
        {
            ShortResponse* r = passes[i].r;
            if (!kept[i] || r->kept) continue;
            if (!windowReady)
            {
                copyFromHistory(w, inbuffer, inHistoryLength - SHORT_FFT_SIZE, SHORT_FFT_SIZE);
                mFFTShort->processForward(w, reinterpret_cast<float*>(spectrum), mWork);
                windowReady = true;
            }
            mFFTShort->convolveFrequencyDomain(spectrum, r->h, Y_temp);
            mFFTShort->processBackward(reinterpret_cast<float*>(Y_temp), yk, mWork);
            memcpy(r->y, yk + K, static_cast<size_t>(K) * sizeof(float));
            r->kept = true;
        }
    }

    bool transformed = false; // the undelayed window of the step was transformed
    for (int pos = 0; pos < length; pos += K)
    {
        const int step = std::min(length - pos, K);
        int windowDelay[SHORT_PASSES_MAXIMUM];
        int windows = 0;
        int rendered = -1;                            // pass whose delayed output ye holds
        ShortResponse* stepped[SHORT_PASSES_MAXIMUM]; // responses whose y holds the step's output
        int steppedCount = 0;
        transformed = false;
        for (int i = 0; i < count; ++i)
        {
            const ShortPass& p = passes[i];
            const int fadeLength = p.doFade ? std::max(0, std::min(step, L - pos)) : 0;
            if (p.fadeOut && fadeLength == 0) continue;
            float* out = p.out + pos;
            if (p.r->silent)
            {
                // Faded zeros of a fade-in leave the output as it is; a fade-out (the first pass) and
                // stored samples write zeros.
                if (p.fadeOut)
                    memset(out, 0, static_cast<size_t>(fadeLength) * sizeof(float));
                else
                    memset(out + fadeLength, 0, static_cast<size_t>(step - fadeLength) * sizeof(float));
                continue;
            }
            const float* result;
            if (kept[i])
            {
                bool done = false;
                for (int j = 0; j < steppedCount && !done; ++j)
                    done = stepped[j] == p.r;
                if (!done)
                {
                    if (!transformed)
                    {
                        copyFromHistory(w, inbuffer, inHistoryLength + pos - K, K + step);
                        if (step < K) memset(w + K + step, 0, static_cast<size_t>(K - step) * sizeof(float));
                        mFFTShort->processForward(w, reinterpret_cast<float*>(spectrum), mWork);
                        transformed = true;
                    }
                    mFFTShort->convolveFrequencyDomain(spectrum, p.r->h, Y_temp);
                    mFFTShort->processBackward(reinterpret_cast<float*>(Y_temp), yk, mWork);
                    memcpy(p.r->y + K, yk + K, static_cast<size_t>(step) * sizeof(float));
                    stepped[steppedCount++] = p.r;
                }
                result = p.r->y + K - p.delay;
            }
            else
            {
                // Same response at the same delay: the delayed output is the one ye holds.
                if (!(rendered >= 0 && passes[rendered].r == p.r && passes[rendered].delay == p.delay))
                {
                    int s = 0;
                    while (s < windows && windowDelay[s] != p.delay)
                        ++s;
                    complex* delayed = mShortSpectra.row(s);
                    if (s == windows)
                    {
                        windowDelay[windows++] = p.delay;
                        copyFromHistory(w, inbuffer, inHistoryLength + pos - p.delay - K, K + step);
                        if (step < K) memset(w + K + step, 0, static_cast<size_t>(K - step) * sizeof(float));
                        mFFTShort->processForward(w, reinterpret_cast<float*>(delayed), mWork);
                    }
                    mFFTShort->convolveFrequencyDomain(delayed, p.r->h, Y_temp);
                    mFFTShort->processBackward(reinterpret_cast<float*>(Y_temp), ye, mWork);
                }
                rendered = i;
                result = ye + K;
            }
            if (fadeLength > 0)
            {
                const float* gains = shortFadeGains(pos, fadeLength, p.fadeOut);
                if (p.fadeOut)
                    for (int k = 0; k < fadeLength; ++k)
                        out[k] = result[k] * gains[k] + 0.0f;
                else
                    for (int k = 0; k < fadeLength; ++k)
                        out[k] += result[k] * gains[k];
            }
            if (!p.fadeOut)
                for (int k = fadeLength; k < step; ++k)
                    out[k] = result[k] * scale;
        }
        // The step's output becomes the kept output of the next step.
        for (int j = 0; j < steppedCount; ++j)
            memmove(stepped[j]->y, stepped[j]->y + step, static_cast<size_t>(K) * sizeof(float));
    }

    // What the next block can start from: the outputs of the responses that rendered the whole
    // block, the input they were computed from, and the last window when it was a whole step.
    forgetShortOutput();
    if (!keep) return;
    for (int i = 0; i < count; ++i)
        if (kept[i] && !passes[i].fadeOut) passes[i].r->kept = true;
    copyFromHistory(input, inbuffer, inHistoryLength + length - SHORT_FFT_SIZE, SHORT_FFT_SIZE);
    mShortInputKept = true;
    mShortWindowKept = transformed && length % K == 0;
}

// Gains of a long-path fade over the first min(blend length, bufferSize) samples of a block: from 1
// or 0, adding the step +-1/L before each sample.
const float* ConvolutionFilter::longFadeGains(bool fadeOut)
{
    const int L = mBlendLength;
    if (mLongFadeLength != L)
    {
        const int count = std::min(L, mBufferSize);
        for (int dir = 0; dir < 2; ++dir)
        {
            const bool out = dir == 0;
            const float increment = (out ? -1.0f : 1.0f) / static_cast<float>(L);
            float gain = out ? 1.0f : 0.0f;
            float* gains = mLongFadeGains.row(dir);
            for (int k = 0; k < count; ++k)
            {
                gain += increment;
                gains[k] = gain;
            }
        }
        mLongFadeLength = L;
    }
    return mLongFadeGains.row(fadeOut ? 0 : 1);
}

void ConvolutionFilter::processLongIR(const float* inbuffer, float* outLeft, float* outRight, int frames,
                                      bool doFade, bool fadeOut)
{
    (void)inbuffer; // the block was transformed into the ring before the passes
    const int N = mFFTBlockSizeLong;
    const int B = N / 2;
    const int M = mBlockCountMaximum;
    const int C = mInputChannelCount;
    const int U = mBufferSize;
    int realTimeBlocks = C == 1 ? (std::max(mIRLength, mIRLengthTarget) - 1) / U + 1 : 1;
    int tailBlocks = (std::max(mIRLength, mIRTailLength) - 1) / U + 1;
    realTimeBlocks = std::min(realTimeBlocks, M);
    tailBlocks = std::min(tailBlocks, M);
    const bool fadeIn = doFade && !fadeOut;
    const bool tailStage = realTimeBlocks < tailBlocks && !fadeIn;
    // Only partitions that meet current input spectra contribute.
    const int usableRealTime = std::min(realTimeBlocks, mRingFilled);
    const int usableTail = std::min(tailBlocks, mRingFilled);
    const int L = std::min(mBlendLength, frames);
    const float scaleN = static_cast<float>(N);
    float* outs[2] = {outLeft, outRight};
    // A fade-out without a blend region adds nothing of its realtime part. A fade-in after a take-over
    // that left H as the fade-out read it renders what the fade-out rendered.
    const bool realTime = !(fadeOut && L == 0);
    const bool reuse = fadeIn && mLongHeld && !mLongResponseChanged && mLongHeldPartitions == usableRealTime;
    const unsigned char* silent = C == 1 ? mPartitionSilent : nullptr;

    // Y_temp = sum over the partitions [from, to) of X * H, in partition order, skipping all-zero
    // partitions (they would add only zeros); returns false when every partition was skipped.
    auto accumulate = [&](int e, int from, int to)
    {
        bool any = false;
        memset(Y_temp, 0, static_cast<size_t>(N) * sizeof(float));
        for (int c = 0; c < C; ++c)
            for (int p = from; p < to; ++p)
            {
                if (silent && silent[p]) continue;
                mFFTLong->convolveFrequencyDomainAccumulate(X.row(c, (mCurrentBlock + p) % M), H.row(e, c, p),
                                                            Y_temp);
                any = true;
            }
        return any;
    };

    for (int e = 0; e < 2; ++e)
    {
        float* out = outs[e];
        float* ye = y.row(e);
        if (realTime && !reuse)
        {
            if (accumulate(e, 0, usableRealTime))
            {
                mFFTLong->processBackward(reinterpret_cast<float*>(Y_temp), y_temp, mWork);
                for (int i = 0; i < frames; ++i)
                    ye[i] = y_temp[B + i] / scaleN;
            }
            else
            {
                memset(ye, 0, static_cast<size_t>(frames) * sizeof(float));
            }
        }

        if (realTime)
        {
            int from = 0;
            if (doFade)
            {
                if (L > 0)
                {
                    const float* gains = longFadeGains(fadeOut);
                    if (fadeOut)
                        for (int k = 0; k < L; ++k)
                            out[k] = ye[k] * gains[k] + 0.0f;
                    else
                        for (int k = 0; k < L; ++k)
                            out[k] += ye[k] * gains[k];
                }
                from = L;
            }
            if (!fadeOut)
                for (int k = from; k < frames; ++k)
                    out[k] = ye[k] + 0.0f;
        }

        if (tailStage)
        {
            float* tail = mTailOut.row(e);
            memset(tail, 0, static_cast<size_t>(frames) * sizeof(float));
            if (usableTail > realTimeBlocks && accumulate(e, realTimeBlocks, usableTail))
            {
                mFFTLong->processBackward(reinterpret_cast<float*>(Y_temp), y_temp, mWork);
                for (int i = 0; i < frames; ++i)
                    tail[i] = y_temp[B + i] * mLateAttenuation / scaleN;
            }
        }
    }
    if (tailStage) mTailRendered = true;
    mLongHeld = fadeOut && realTime;
    mLongHeldPartitions = usableRealTime;
}

ConvolutionFilterMono::ConvolutionFilterMono(int bufferSize, int irLengthMax, const HRTFDataSet& data,
                                             const HeadphoneConfig& headphone, bool shortOnly)
    : ConvolutionFilter(bufferSize, irLengthMax, 1, data, headphone, shortOnly)
{
}

// Direct response and tail share the partitions: a partition's spectrum is that of their sum.
// Only partitions whose taps changed since H was last written are transformed again (all-zero ones
// are cleared instead), and partitions beyond the new response that still hold data are cleared.
KyrHQ_RESULT ConvolutionFilterMono::prepareLongIR()
{
    const int N = mFFTBlockSizeLong;
    const int B = N / 2;
    const int U = mBufferSize;
    const int M = mBlockCountMaximum;
    const int blockCount = std::min(partitionCount(std::max(mIRLengthTarget, mIRTailLengthTarget)), M);
    const int dirtyCount = partitionCount(std::max(mDirectDirtyLength, mTailDirtyLength));
    const int changedCount = std::min(dirtyCount, blockCount);
    bool changed = blockCount < mLongBlocksWritten;
    for (int p = 0; p < changedCount; ++p)
    {
        // A partition whose taps every post since H was written left bit for bit as they were
        // keeps its spectra.
        if (!mPartitionDirty[p]) continue;
        changed = true;
        const int start = p * U;
        const int taps = std::min(U, mIRLengthMax - start);
        bool silent = true;
        for (int e = 0; e < 2; ++e)
        {
            const float* direct = hTarget.row(e) + start;
            const float* tail = hTailTarget.row(e) + start;
            for (int i = 0; i < taps && silent; ++i)
                silent = direct[i] + tail[i] == 0.0f;
        }
        mPartitionSilent[p] = silent;
        for (int e = 0; e < 2; ++e)
        {
            complex* partition = H.row(e, 0, p);
            if (silent)
            {
                memset(partition, 0, static_cast<size_t>(N) * sizeof(float));
                continue;
            }
            const float* direct = hTarget.row(e) + start;
            const float* tail = hTailTarget.row(e) + start;
            for (int i = 0; i < taps; ++i)
                hTemp[i] = direct[i] + tail[i];
            memset(hTemp + taps, 0, static_cast<size_t>(B - taps) * sizeof(float));
            mFFTLong->processForward(hTemp, reinterpret_cast<float*>(partition), mWork);
        }
    }
    for (int e = 0; e < 2; ++e)
        for (int p = blockCount; p < mLongBlocksWritten; ++p)
            memset(H.row(e, 0, p), 0, static_cast<size_t>(N) * sizeof(float));
    for (int p = blockCount; p < mLongBlocksWritten; ++p)
        mPartitionSilent[p] = 1;
    // Flags lie within the dirty extent; beyond the new response the taps are zero and so is H.
    memset(mPartitionDirty, 0, static_cast<size_t>(dirtyCount));
    mLongResponseChanged = changed;
    mLongBlocksWritten = blockCount;
    mDirectDirtyLength = mTailDirtyLength = 0;
    delay[0] = delayTarget[0];
    delay[1] = delayTarget[1];
    mIRLength = mIRLengthTarget;
    mIRTailLength = mIRTailLengthTarget;
    hasTarget = false;
    return KyrHQ_SUCCESS;
}
} // namespace KyrHQ
