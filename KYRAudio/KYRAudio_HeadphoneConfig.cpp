#include "KYRAudio_HeadphoneConfig.h"

#include <algorithm>
#include <stdint.h>
#include <string.h>

#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_ProcessMutex.h"
#include "Platforms/KYRAudio_Platform.h"

namespace KyrHQ
{
namespace
{
// With 48000 Hz as the conversion's reference, the lowest rate stretches a response threefold,
// which is what RESAMPLED_LENGTH_MAXIMUM allows for. A lower minimum would let long responses be
// cut off at that length.
const int MIN_RATE = 16000;
const int MAX_RATE = 48000;

bool validRate(int rate)
{
    return rate >= MIN_RATE && rate <= MAX_RATE;
}
} // namespace

HeadphoneConfig::HeadphoneConfig()
{
    mIR = zv_AllocZeroedSamples(IR_LENGTH_MAXIMUM);
    mIRResampled = zv_AllocZeroedSamples(RESAMPLED_LENGTH_MAXIMUM);
    // A single unit tap counts as no correction, because HeadphoneStage::process asks for at least
    // two.
    const float unit = 1.0f;
    storeIR(&unit, 1, HRTF_DEFAULT_SAMPLE_RATE, HRTF_DEFAULT_SAMPLE_RATE);
    mDirty = true;
}

HeadphoneConfig::~HeadphoneConfig()
{
    freeBuffers();
    zv_FreeSamples(mIRResampled);
    zv_FreeSamples(mIR);
}

KyrHQ_RESULT HeadphoneConfig::setIR(const float* ir, int length, int srcRate, int destRate)
{
    std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
    return storeIR(ir, length, srcRate, destRate);
}

KyrHQ_RESULT HeadphoneConfig::storeIR(const float* ir, int length, int srcRate, int destRate)
{
    if (!ir || length < 0 || length > IR_LENGTH_MAXIMUM || !validRate(srcRate) || !validRate(destRate))
        return KyrHQ_RESULT_INVALID_PARAMETER;
    if (!mIR) return KyrHQ_RESULT_BAD_ALLOC;
    // Repeating a correction must not raise mDirty, or the next render would transform every
    // reserved size again. With length 0 no bytes are compared, so the length and rate decide.
    if (srcRate == mIRSampleRate && length == mIRLength &&
        memcmp(ir, mIR, static_cast<size_t>(length) * sizeof(float)) == 0)
        return KyrHQ_SUCCESS;
    memcpy(mIR, ir, static_cast<size_t>(length) * sizeof(float));
    memset(mIR + length, 0, static_cast<size_t>(IR_LENGTH_MAXIMUM - length) * sizeof(float));
    mIRLength = length;
    mIRSampleRate = srcRate;
    mSystemSampleRate = destRate;
    mDirty = true;
    return KyrHQ_SUCCESS;
}

// The stored response at the system rate. resampleInPlace writes span x destRate / 48000 taps, as
// if its input ran at 48000 Hz, so the converted span is the stored taps followed by zeros up to
// their length at 48000 Hz: the output then holds the whole converted response at any pair of rates.
void HeadphoneConfig::resampleCorrection()
{
    mIRResampledLength = 0;
    if (!mIRResampled || !mIR) return;
    memset(mIRResampled, 0, RESAMPLED_LENGTH_MAXIMUM * sizeof(float));
    memcpy(mIRResampled, mIR, static_cast<size_t>(mIRLength) * sizeof(float));
    int span = mIRLength;
    if (mSystemSampleRate != mIRSampleRate && mIRSampleRate > 0)
    {
        // Rounded up so that no partial tap is lost: 100 taps at 44100 Hz give 109, and 1024 taps
        // at 16000 Hz give exactly 3072, the size of the buffer.
        const int64_t stretched =
            (static_cast<int64_t>(mIRLength) * HRTF_DEFAULT_SAMPLE_RATE + mIRSampleRate - 1) / mIRSampleRate;
        span = static_cast<int>(std::min<int64_t>(stretched, RESAMPLED_LENGTH_MAXIMUM));
    }
    if (span > 0) resampleInPlace(mIRResampled, span, mIRSampleRate, mSystemSampleRate, true);
    // Trailing zeros would only add partitions to multiply in each step. An all-zero response ends
    // at length 0, which gives no partitions at all.
    int length = span;
    while (length > 0 && mIRResampled[length - 1] == 0.0f)
        --length;
    mIRResampledLength = length;
}

// Cuts the converted response into pieces of half the FFT size and transforms each in place. At
// 512 points, 600 taps make (600 + 255) / 256 = 3 partitions of 256, 256 and 88 taps.
void HeadphoneConfig::buildTransfer(SizedTransfer& sized) const
{
    const int n = sized.fftSize;
    const int half = n / 2;
    const int count = (mIRResampledLength + half - 1) / half;
    for (int j = 0; j < count; ++j)
    {
        float* part = reinterpret_cast<float*>(sized.partitions) + static_cast<size_t>(j) * n;
        const int taps = std::min(half, mIRResampledLength - j * half);
        memcpy(part, mIRResampled + j * half, static_cast<size_t>(taps) * sizeof(float));
        // At least half of each block stays zero, which keeps the wraparound of the circular
        // convolution out of the half that convolve reads.
        memset(part + taps, 0, static_cast<size_t>(n - taps) * sizeof(float));
        sized.fft.processForward(part, part, sized.work);
    }
    sized.partitionCount = count;
    sized.built = true;
}

bool HeadphoneConfig::reserveFFTSize(int fftSize) const
{
    // Clearing the lowest set bit leaves zero only for a power of two: 512 passes, while 768
    // leaves 512 and is refused.
    if (fftSize < 64 || (fftSize & (fftSize - 1)) != 0) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
        if (findSize(fftSize)) return true;
        if (mSizeCount.load(std::memory_order_acquire) >= FFT_SIZE_SLOTS) return false;
    }
    // The size's buffers are allocated without the process mutex, so that building a filter never
    // holds up the renders of other contexts; only filling the slot is serialised.
    const int capacity = (RESAMPLED_LENGTH_MAXIMUM - 1) / (fftSize / 2) + 1;
    PFFFT fft;
    float* work = zv_AllocZeroedSamples(fftSize);
    complex* partitions = reinterpret_cast<complex*>(zv_AllocZeroedSamples(capacity * fftSize));
    const bool ok = fft.create(fftSize) && work && partitions;
    std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
    // The lock was free during the allocation, so another thread may have reserved this size or
    // used the last slot. Both are checked again, and the buffers made here are released if they
    // are not needed.
    const int slot = mSizeCount.load(std::memory_order_acquire);
    const bool taken = findSize(fftSize) != nullptr;
    if (!ok || taken || slot >= FFT_SIZE_SLOTS)
    {
        zv_FreeSamples(work);
        zv_FreeSamples(reinterpret_cast<float*>(partitions));
        return ok && taken;
    }
    SizedTransfer& sized = mSizes[slot];
    sized.fft.mSetup = fft.mSetup;
    sized.fft.N = fft.N;
    fft.mSetup = nullptr; // now the slot's
    fft.N = 0;
    sized.work = work;
    sized.partitions = partitions;
    sized.fftSize = fftSize;
    sized.partitionCount = 0;
    sized.built = false;
    // While a rebuild is pending the next prepare transforms this size with the others.
    if (!mDirty) buildTransfer(sized);
    // Published last: a lookup that reads the new count with acquire order also sees the filled
    // slot.
    mSizeCount.store(slot + 1, std::memory_order_release);
    return true;
}

// The reservation takes the same mutex again, so it has to be recursive. Reserving comes before
// the mDirty test: a new size is either transformed at once or picked up by the rebuild below. The
// response is converted first because buildTransfer cuts its partitions from the converted taps.
void HeadphoneConfig::prepare(int fftBlockSizeLong)
{
    std::lock_guard<std::recursive_mutex> lock(gProcessMutex);
    reserveFFTSize(fftBlockSizeLong);
    if (!mDirty) return;
    resampleCorrection();
    const int count = mSizeCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        buildTransfer(mSizes[i]);
    mDirty = false;
}

const HeadphoneConfig::SizedTransfer* HeadphoneConfig::findSize(int fftSize) const
{
    const int count = mSizeCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        if (mSizes[i].fftSize == fftSize) return &mSizes[i];
    return nullptr;
}

// Also null for a size reserved while a rebuild was pending, until prepare has run; the stage then
// leaves its samples unchanged.
const complex* HeadphoneConfig::transferFunctionLong(int fftSize) const
{
    const SizedTransfer* sized = findSize(fftSize);
    return sized && sized->built ? sized->partitions : nullptr;
}

int HeadphoneConfig::transferFunctionPartitions(int fftSize) const
{
    const SizedTransfer* sized = findSize(fftSize);
    return sized && sized->built ? sized->partitionCount : 0;
}

void HeadphoneConfig::freeBuffers()
{
    const int count = mSizeCount.load(std::memory_order_acquire);
    mSizeCount.store(0, std::memory_order_release);
    for (int i = 0; i < count; ++i)
    {
        SizedTransfer& sized = mSizes[i];
        sized.fft.destroy();
        zv_FreeSamples(sized.work);
        zv_FreeSamples(reinterpret_cast<float*>(sized.partitions));
        sized.work = nullptr;
        sized.partitions = nullptr;
        sized.fftSize = 0;
        sized.partitionCount = 0;
        sized.built = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Correction stage of one filter

bool HeadphoneStage::create(int fftSize)
{
    release();
    const int B = fftSize / 2;
    // Rounds up as reserveFFTSize does, so the ring has a slot for each possible partition: 12 at
    // 512 points, 1 at 8192.
    mPartitionsMax = (HeadphoneConfig::RESAMPLED_LENGTH_MAXIMUM - 1) / B + 1;
    if (mWindow.create({2, fftSize}) && mX.create({2, mPartitionsMax, B})) return true;
    release();
    return false;
}

void HeadphoneStage::release()
{
    mWindow.release();
    mX.release();
}

void HeadphoneStage::reset()
{
    mWindow.clear();
    mX.clear();
    mSlot = 0;
    mFramePos = 0;
    mFramesFilled = 0;
}

void HeadphoneStage::process(const HeadphoneConfig& headphone, const PFFFT& fft, float* work,
                             complex* spectrum, float* samples, float* out[2], int length)
{
    const complex* correction = nullptr;
    int correctionPartitions = 0;
    if (headphone.irLength() >= 2)
    {
        correction = headphone.transferFunctionLong(fft.N);
        correctionPartitions = headphone.transferFunctionPartitions(fft.N);
    }
    if (!correction)
    {
        // Remembered so that the next corrected block resets first and does not bring back the
        // tail of older output.
        mActive = false;
        return;
    }
    if (!mActive) reset();
    convolve(fft, work, spectrum, samples, out, length, correction, correctionPartitions);
    mActive = true;
}

// Overlap-save with partitions of B taps: each step (at most to the end of the current frame of B
// samples) transforms [previous frame | current frame so far | zeros], multiplies it by the first
// partition and the spectra of past frames by the later ones, and keeps the samples of the step.
void HeadphoneStage::convolve(const PFFFT& fft, float* work, complex* spectrum, float* samples, float* out[2],
                              int length, const complex* partitions, int partitionCount)
{
    // fft.N must be the size given to create, since the rows of the window and the ring are laid
    // out for it.
    const int N = fft.N;
    const int B = N / 2;
    const int J = mPartitionsMax;
    const int used = std::min(partitionCount, J);
    const float scaleN = static_cast<float>(N);
    int pos = 0;
    while (pos < length)
    {
        // Steps stop at frame ends. With B = 256, 100 samples already in the frame and a length of
        // 700, they are 156, 256, 256 and 32.
        const int step = std::min(length - pos, B - mFramePos);
        for (int e = 0; e < 2; ++e)
        {
            float* w = mWindow.row(e);
            memcpy(w + B + mFramePos, out[e] + pos, static_cast<size_t>(step) * sizeof(float));
            // Each step of a frame overwrites the same slot, so the spectrum covers all samples of
            // the frame that have arrived.
            complex* current = mX.row(e, mSlot);
            fft.processForward(w, reinterpret_cast<float*>(current), work);
            if (used > 0)
                fft.convolveFrequencyDomain(current, partitions, spectrum);
            else
                memset(spectrum, 0, static_cast<size_t>(N) * sizeof(float));
            // Slot mSlot + j holds the frame from j frames ago and meets partition j, whose taps
            // start j * B samples late. The mFramesFilled bound skips slots that hold no frame
            // yet.
            for (int j = 1; j < used && j <= mFramesFilled; ++j)
                fft.convolveFrequencyDomainAccumulate(
                    mX.row(e, (mSlot + j) % J), partitions + static_cast<size_t>(j) * (N / 2), spectrum);
            fft.processBackward(reinterpret_cast<float*>(spectrum), samples, work);
            // Only this step's samples are kept: earlier ones are already in out, and later ones
            // still lack input. The first B results carry the wraparound and are ignored. The
            // division undoes the factor N of the unscaled transform pair.
            for (int k = 0; k < step; ++k)
                out[e][pos + k] = samples[B + mFramePos + k] / scaleN;
        }
        mFramePos += step;
        pos += step;
        if (mFramePos == B)
        {
            for (int e = 0; e < 2; ++e)
            {
                float* w = mWindow.row(e);
                memcpy(w, w + B, static_cast<size_t>(B) * sizeof(float));
                // Samples still to come must read as zero when the next frame is transformed after
                // only part of it has arrived.
                memset(w + B, 0, static_cast<size_t>(B) * sizeof(float));
            }
            // The slot index runs backwards, so the next frame overwrites the oldest spectrum.
            // With J = 12, slot 0 is followed by 11, and (11 + 1) % 12 finds the frame just
            // finished.
            mSlot = mSlot == 0 ? J - 1 : mSlot - 1;
            // One of the J slots belongs to the current frame, so at most J - 1 past frames count.
            mFramesFilled = std::min(mFramesFilled + 1, J - 1);
            mFramePos = 0;
        }
    }
}
} // namespace KyrHQ
