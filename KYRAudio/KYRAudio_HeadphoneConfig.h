// Headphone correction of one engine context: the correction impulse response at its own sample
// rate, and, for every FFT size a convolution filter of the context uses, the response converted
// to the system rate and cut into partitions of half that size, each transformed (pffft unordered
// layout, unscaled). The filters convolve their output with these partitions as a linear
// convolution. Transforms are recomputed only when the stored response changes.
#ifndef KYRAUDIO_HEADPHONECONFIG_H
#define KYRAUDIO_HEADPHONECONFIG_H

#include <atomic>

#include "KYRAudio_AudioPath.h"
#include "KYRAudio_MultiDimensionalBuffer.h"
#include "KYRAudio_PFFFT.h"
#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
class HeadphoneConfig
{
public:
    static constexpr int IR_LENGTH_MAXIMUM = 1024;
    // Taps of the longest correction at the system rate (1024 taps upsampled from 16000 to 48000 Hz).
    static constexpr int RESAMPLED_LENGTH_MAXIMUM = 3 * IR_LENGTH_MAXIMUM;
    // Distinct transform sizes one context can serve (powers of two from 256 to 131072 fit).
    static constexpr int FFT_SIZE_SLOTS = 16;

    HeadphoneConfig();
    ~HeadphoneConfig();
    HeadphoneConfig(const HeadphoneConfig&) = delete;
    HeadphoneConfig& operator=(const HeadphoneConfig&) = delete;

    // setIR, prepare and reserveFFTSize take the engine's process mutex, so a filter built on one
    // thread never reserves a size while another thread's render prepares or a host sets the
    // correction.
    //
    // Stores a correction of length taps (0 to 1024) recorded at srcRate for a system running at
    // destRate (both 16000 to 48000 Hz). Refuses a null ir, a bad length or rate with
    // KyrHQ_RESULT_INVALID_PARAMETER, keeping the previous correction. The same taps, length and
    // source rate again change nothing.
    KyrHQ_RESULT setIR(const float* ir, int length, int srcRate, int destRate);

    // Brings the transfer functions of every reserved size up to date with the stored correction,
    // when it changed since the last rebuild. A size nobody reserved is reserved here first, which
    // allocates; the convolution filters reserve their size when they are created, so a render
    // that prepares for its filter never allocates.
    // Audio path (each render prepares for its filter); takes the engine's process mutex.
    KYR_AUDIO_PATH void prepare(int fftBlockSizeLong);

    // Makes the correction available for convolution at fftSize points (a power of two of at
    // least 64). Allocates that size's buffers once and, unless a rebuild is pending, transforms
    // the current correction for it. The per-size transforms are derived from the stored response,
    // so this works on a const configuration; it takes the process mutex like setIR and prepare.
    // False when the size cannot be served (bad size, allocation failure, no free slot).
    bool reserveFFTSize(int fftSize) const;

    // Partition spectra for fftSize-point convolution: transferFunctionPartitions(fftSize) rows
    // of fftSize / 2 complex values; partition j holds taps j * fftSize/2 up to (j + 1) * fftSize/2
    // of the correction at the system rate. Null for a size that was never reserved.
    const complex* transferFunctionLong(int fftSize) const;
    int transferFunctionPartitions(int fftSize) const;

    // Taps of the stored correction; fewer than 2 means no correction is applied.
    int irLength() const { return mIRLength; }
    const float* ir() const { return mIR; }
    // Taps of the correction at the system rate, up to its last non-zero one, as of the last
    // rebuild: how far the correction stretches what it filters.
    int resampledLength() const { return mIRResampledLength; }
    int irSampleRate() const { return mIRSampleRate; }
    int systemSampleRate() const { return mSystemSampleRate; }
    bool dirty() const { return mDirty; }

private:
    // One transform size: its setup, work buffer and partition spectra (room for a full-length
    // correction, so a rebuild never reallocates).
    struct SizedTransfer
    {
        PFFFT fft;
        float* work = nullptr;
        complex* partitions = nullptr;
        int fftSize = 0;
        int partitionCount = 0;
        bool built = false; // transformed from a stored response at least once
    };

    KyrHQ_RESULT storeIR(const float* ir, int length, int srcRate, int destRate);
    const SizedTransfer* findSize(int fftSize) const;
    void resampleCorrection();
    void buildTransfer(SizedTransfer& sized) const;
    void freeBuffers();

    float* mIR = nullptr;          // the stored response, IR_LENGTH_MAXIMUM taps
    float* mIRResampled = nullptr; // the response at the system rate, RESAMPLED_LENGTH_MAXIMUM taps
    int mIRResampledLength = 0;    // taps of mIRResampled up to its last non-zero one
    int mIRLength = 0;
    int mIRSampleRate = 0;
    int mSystemSampleRate = 0;
    bool mDirty = true; // some reserved size does not yet reflect the stored response
    mutable SizedTransfer mSizes[FFT_SIZE_SLOTS];
    mutable std::atomic<int> mSizeCount{0};
};

// Headphone correction of one convolution filter's realtime output: partitioned overlap-save
// with the context's correction, partitions of B = N/2 taps at N points, stepping along frames of
// B samples (a step may be part of a frame). Owned by the filter, whose N-point transform and
// scratch it borrows for each call.
class HeadphoneStage
{
public:
    HeadphoneStage() = default;
    ~HeadphoneStage() { release(); }
    HeadphoneStage(const HeadphoneStage&) = delete;
    HeadphoneStage& operator=(const HeadphoneStage&) = delete;

    // Allocates the window and the ring of past spectra for fftSize-point transforms, room for
    // the longest correction; false (nothing held) when an allocation fails.
    bool create(int fftSize);
    void release();
    // Forgets the history of past output.
    void reset();

    // Corrects out[0] and out[1] (length samples) in place with headphone's correction at
    // fft.N points, or leaves them as they are when no correction is set. A stage that did not
    // run in the previous block starts from silence. work, spectrum and samples are N floats each.
    // Audio path; takes no lock.
    KYR_AUDIO_PATH void process(const HeadphoneConfig& headphone, const PFFFT& fft, float* work,
                                complex* spectrum, float* samples, float* out[2], int length);

private:
    void convolve(const PFFFT& fft, float* work, complex* spectrum, float* samples, float* out[2], int length,
                  const complex* partitions, int partitionCount);

    MultiDimensionalBuffer<float, 2> mWindow; // [2][N]: previous frame, current frame so far, zeros
    MultiDimensionalBuffer<complex, 3> mX;    // [2][J][N/2] spectra of current and past frames
    int mPartitionsMax = 0;                   // J
    int mSlot = 0;                            // ring slot of the current frame
    int mFramePos = 0;                        // samples of the current frame seen so far
    int mFramesFilled = 0;                    // past frames held in the ring
    bool mActive = false;                     // the stage ran in the previous block
};
} // namespace KyrHQ

#endif
