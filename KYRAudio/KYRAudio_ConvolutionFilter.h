// Convolution filter: renders one input stream to a pair of ear signals by FFT convolution with a
// posted pair of impulse responses. Two engines share the class: a short path for 128-tap
// responses (256-point transforms in steps of up to 128 samples, per-ear delays read from the
// caller's input history) and a uniformly partitioned overlap-save long path (partitions of
// bufferSize taps, a ring of past input spectra, a late tail scaled by the late attenuation). The
// realtime output of either path then passes the headphone-correction stage; the late tail is added
// uncorrected. Subclasses decide how a posted long response becomes partition spectra.
// Lifecycle: construct (allocates everything), post (setIR, setTailIR), process (the first block
// after a post swaps to the posted pair with a cross-fade inside that block), reset.
// Locking: posting and rendering must not overlap; the owning effect serialises them with the
// engine's process mutex.
#ifndef KYRAUDIO_CONVOLUTIONFILTER_H
#define KYRAUDIO_CONVOLUTIONFILTER_H

#include "Extras/KYR_Math.h"
#include "KYRAudio_AudioPath.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "KYRAudio_MultiDimensionalBuffer.h"
#include "KYRAudio_PFFFT.h"
#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
class ConvolutionFilter
{
public:
    // Sizes and allocates everything; throws std::bad_alloc (with nothing left allocated) when an
    // allocation fails. data is not used by the base.
    ConvolutionFilter(int bufferSize, int irLengthMax, int channelCount, const HRTFDataSet& data,
                      const HeadphoneConfig& headphone, bool shortOnly);
    virtual ~ConvolutionFilter();
    ConvolutionFilter(const ConvolutionFilter&) = delete;
    ConvolutionFilter& operator=(const ConvolutionFilter&) = delete;

    // The base has no rotation: returns KyrHQ_RESULT_UNINITIALIZED.
    virtual KyrHQ_RESULT setRotation(const HRTFDataSet& data, const KYR::Matrix3<float>& mtrx);
    // Turns the posted response into the long path's partition spectra H.
    virtual KyrHQ_RESULT prepareLongIR() = 0;

    // Posts a direct response pair of length taps (at most irLengthMax) with per-ear delays in
    // samples (the delays apply on the short path; a long response carries them in its taps).
    void setIR(const float* irLeft, int delayLeft, const float* irRight, int delayRight, int length);
    // Posts a 128-tap direct response pair given as the spectra the short path convolves with: per
    // ear the forward 256-point transform (pffft's unordered layout, SHORT_SPECTRUM_LENGTH values)
    // of its taps followed by 128 zeros, with per-ear delays in samples. The short path takes them
    // over as they stand, so a response built as a spectrum is never transformed here. The taps of
    // such a post are not known to the filter: a later long response must be posted whole, as setIR
    // and setTailIR always do.
    void setShortSpectra(const complex* left, int delayLeft, const complex* right, int delayRight);
    // Posts a late tail pair of length taps (at most irLengthMax).
    void setTailIR(float* irLeft, float* irRight, int length);
    void setBlendLength(int length);
    void setReverbAttenuation(float attenuation) { mLateAttenuation = attenuation; }
    int blendLength() const { return mBlendLength; }
    float lateAttenuation() const { return mLateAttenuation; }
    void reset();

    // Renders length frames. inbuffer holds inHistoryLength floats of history, then the block,
    // interleaved over channelCount channels. The short path reads mono input and its delays from
    // the history (at least 128 + the larger delay); the long path reads only the block and renders
    // bufferSize frames, so length must equal bufferSize while it runs.
    // Audio path; takes no lock (its owner holds the process mutex).
    KYR_AUDIO_PATH void process(const float* inbuffer, int channelCount, int inHistoryLength, float* outLeft,
                                float* outRight, int length);

    // Taps of a response rendered on the short path.
    static constexpr int SHORT_IR_LENGTH = HRIR_LENGTH;
    // Transform size of the short path and complex values of one of its spectra.
    static constexpr int SHORT_FFT_SIZE = 2 * SHORT_IR_LENGTH;
    static constexpr int SHORT_SPECTRUM_LENGTH = SHORT_FFT_SIZE / 2;

    // Grows a mono filter to responses of up to irLengthMax taps, keeping the posted and current
    // responses, their partitions and the input spectra it holds, so it renders on as before; a
    // longer response meets silence for input older than the former ring reached, as after a reset.
    // Allocates; never shrinks. KyrHQ_RESULT_BAD_ALLOC leaves the filter as it was. The owner
    // serialises it with process. It is prepareGrowth followed by adoptGrowth.
    KyrHQ_RESULT growResponses(int irLengthMax);

    // The storage of a grown filter, built aside: allocating and clearing it is the costly part of
    // a growth, and needs nothing the filter changes while it renders.
    class GrownStorage
    {
    public:
        GrownStorage() = default;
        ~GrownStorage();
        GrownStorage(const GrownStorage&) = delete;
        GrownStorage& operator=(const GrownStorage&) = delete;

    private:
        friend class ConvolutionFilter;
        int mIRLengthMax = 0; // 0: nothing prepared
        int mBlockCountMaximum = 0;
        MultiDimensionalBuffer<complex, 3> X;
        MultiDimensionalBuffer<float, 2> hTarget, hTailTarget;
        MultiDimensionalBuffer<complex, 4> H;
        unsigned char* mPartitionDirty = nullptr;
        unsigned char* mPartitionSilent = nullptr;
    };
    // Allocates cleared storage for responses of up to irLengthMax taps. Reads only the sizes fixed
    // at construction, so it may run while another thread renders the filter. Prepares nothing
    // for a filter of several channels. KyrHQ_RESULT_BAD_ALLOC leaves storage empty.
    KyrHQ_RESULT prepareGrowth(int irLengthMax, GrownStorage& storage) const;
    // Takes prepared storage over, copying into it what the filter holds (as growResponses keeps
    // it), and leaves the former storage in storage, to be freed with it away from the audio
    // thread. Allocates nothing; does nothing with empty storage or when the filter already holds
    // responses as long. The owner serialises it with process.
    void adoptGrowth(GrownStorage& storage);
    int irLengthMaximum() const { return mIRLengthMax; }

    // Largest current or posted direct or tail length in samples; the direct length includes the
    // ringing of the headphone correction (its taps at the system rate minus one).
    int irLength() const;

    int fftBlockSizeLong() const { return mFFTBlockSizeLong; }
    int blockCountMaximum() const { return mBlockCountMaximum; }
    int currentBlock() const { return mCurrentBlock; }
    bool started() const { return hasStarted; }

protected:
    // What a subclass's prepareLongIR works with. It reads the posted taps (hTarget, hTailTarget,
    // mIRLengthTarget, mIRTailLengthTarget, delayTarget), the sizes (mFFTBlockSizeLong,
    // mBufferSize, mBlockCountMaximum, mIRLengthMax, mInputChannelCount) and the change records
    // (mPartitionDirty, mDirectDirtyLength, mTailDirtyLength, mLongBlocksWritten); it may use
    // mFFTLong with mWork and hTemp as scratch (leaving hTemp's [B, N) zero). It writes the
    // partition spectra H and mPartitionSilent, clears the change records it consumed, sets
    // mLongResponseChanged, takes the post over (delay, mIRLength, mIRTailLength from their
    // targets) and clears hasTarget. A subclass that posts responses of its own (setRotation)
    // writes the targets and hasTarget the way setIR does and may read hasStarted and
    // mBlendLength. Everything else belongs to the base.

    // The long path transforms only partitions whose taps changed and skips all-zero ones; in a
    // swap that left every partition as it was the fade-in reuses the fade-out's rendering, and
    // its fade gains come from a table. None of it changes an output sample.
    void processLongIR(const float* inbuffer, float* outLeft, float* outRight, int frames, bool doFade,
                       bool fadeOut);

    // Partitions of hop size covering length taps (0 for no taps).
    int partitionCount(int length) const { return length <= 0 ? 0 : (length - 1) / mBufferSize + 1; }

    const bool mShortOnly;
    int mFFTBlockSizeLong = 0;  // N
    int mFFTBlockPadding = 0;   // B - bufferSize
    int mBlockCountMaximum = 0; // M: partitions and ring slots
    int mCurrentBlock = 0;      // ring slot of the newest input spectrum
    int mIRLength = 0;
    int mIRLengthTarget = 0;
    int mIRTailLength = 0;
    int mIRTailLengthTarget = 0;
    int mBlendLength = 0;
    PFFFT* mFFTLong = nullptr; // N points
    const int mInputChannelCount;
    MultiDimensionalBuffer<float, 2> mInputSignal; // [C][N]: B past samples, then the block, then zeros
    MultiDimensionalBuffer<complex, 3> X;          // [C][M][N/2] ring of input spectra
    MultiDimensionalBuffer<float, 2> hTarget;      // [2][irLengthMax]; zero from mIRLengthTarget on
    MultiDimensionalBuffer<float, 2> hTailTarget;  // [2][irLengthMax]; zero from mIRTailLengthTarget on
    float* hTemp = nullptr;                        // [N] one partition; [B, N) stays zero
    MultiDimensionalBuffer<complex, 4> H;          // [2][C][M][N/2] partition spectra
    int delay[2] = {0, 0};
    int delayTarget[2] = {0, 0};
    bool hasTarget = false;
    bool hasStarted = false;
    complex* Y_temp = nullptr;          // [N/2] spectrum accumulator
    float* y_temp = nullptr;            // [N] inverse-transform output
    MultiDimensionalBuffer<float, 2> y; // [2][N] per-ear scratch of one pass
    float mLateAttenuation = 1.0f;
    const HeadphoneConfig& mHeadphone;

    int mBufferSize = 0; // U: hop of the long path
    int mIRLengthMax = 0;
    float* mWork = nullptr; // [N] pffft work buffer for every transform of this filter

    // Newest ring slots (from mCurrentBlock on) that hold spectra of the current input history;
    // partitions beyond them meet silence instead of stale spectra.
    int mRingFilled = 0;
    // Partitions of H holding data, and the extent of target taps changed since H was written.
    int mLongBlocksWritten = 0;
    int mDirectDirtyLength = 0;
    int mTailDirtyLength = 0;

    MultiDimensionalBuffer<float, 2> mTailOut; // [2][B] late tail of the block, added after correction

    // Per partition of hop size (partitionCount(irLengthMax) entries): the posted direct or tail taps
    // differ from those H was written from; H holds zeros because the taps were all zero.
    unsigned char* mPartitionDirty = nullptr;
    unsigned char* mPartitionSilent = nullptr;
    // Set before prepareLongIR; an implementation that leaves every partition of H as it was may
    // clear it, and a swap's fade-in then reuses the fade-out's rendering.
    bool mLongResponseChanged = true;

private:
    // The short path transforms the input window of each step once for both ears and every pass
    // (the undelayed window), and applies each ear's delay after the convolution: a response keeps
    // its undelayed output for the 128 samples before the block, and a delay d reads the output of
    // a step d samples back. A delay beyond that, a history too short for it or a block shorter than
    // 128 samples reads a delayed window instead. It keeps the spectrum of an unchanged response and
    // takes its fade gains from a table.
    // Blend lengths up to this (or up to bufferSize when larger) take their gains from a table.
    static constexpr int SHORT_FADE_TABLE_MINIMUM = 1024;

    // A 128-tap response of one ear on the short path.
    struct ShortResponse
    {
        complex* h = nullptr; // [128] spectrum
        // [256]: the response's undelayed output (times 256) for the 128 samples before the step
        // being rendered, then that step's output.
        float* y = nullptr;
        bool silent = false; // all-zero response: contributes zeros without any transform
        bool kept = false;   // y[0 .. 127] holds the output before the next block for mShortInput
    };

    // Short path state of its own, so the long path's window and ring stay untouched.
    static constexpr int SHORT_PASSES_MAXIMUM = 4;    // a swap renders each ear twice
    float* mShortWindow = nullptr;                    // [256]
    MultiDimensionalBuffer<complex, 2> mShortSpectra; // [4][128] delayed input spectra of one step
    // Per ear three responses that trade roles by pointer: the current one, the one a swap fades
    // out, and the spectrum setShortSpectra posted.
    MultiDimensionalBuffer<complex, 3> mShortHStore; // [2][3][128]
    MultiDimensionalBuffer<float, 3> mShortYStore;   // [2][3][256]
    ShortResponse mShortResponses[2][3];
    ShortResponse* mShortH[2] = {nullptr, nullptr};
    ShortResponse* mShortHFading[2] = {nullptr, nullptr};
    ShortResponse* mShortHTarget[2] = {nullptr, nullptr};
    // [0]: the 256 input samples before the next block as the last short block read them (what the
    // kept outputs were computed from); [1]: the spectrum (128 complex values) of the last undelayed
    // window transformed.
    MultiDimensionalBuffer<float, 2> mShortInput; // [2][256]
    bool mShortInputKept = false;                 // mShortInput[0] describes the last block
    bool mShortWindowKept = false;                // mShortInput[1] is the spectrum of mShortInput[0]
    MultiDimensionalBuffer<float, 2> mShortTaps;  // [2][128] taps mShortH was computed from
    bool mShortTapsValid = false;                 // mShortTaps describes mShortH
    bool mShortSpectraPosted = false;             // the posted direct response is mShortHTarget
    bool mShortChanged[2] = {false, false};       // the last take-over changed the ear's spectrum
    // Running cross-fade gains of the short path (1/256 included) for the blend length
    // mShortFadeLength, [0] fading out and [1] fading in; a longer blend forms them step by step.
    MultiDimensionalBuffer<float, 2> mShortFadeGains; // [2][mShortFadeCapacity]
    float* mShortFadeStep = nullptr;                  // [128] gains of one step beyond the table
    int mShortFadeCapacity = 0;
    int mShortFadeLength = 0;   // blend length the table holds; 0 for none
    PFFFT* mFFTShort = nullptr; // 256 points

    void allocate(int channelCount, int irLengthMax);
    void prepareShortIR();
    void processShortIR(const float* inbuffer, int inHistoryLength, float* outLeft, float* outRight,
                        int length, bool doFade, bool fadeOut);
    void releaseAll();
    void pushHistory(const float* block, int channelCount, int frames);
    void transformInput(const float* block, int channelCount, int frames);
    void runPass(const float* inbuffer, int inHistoryLength, float* outLeft, float* outRight, int length,
                 int frames, bool processIR, bool doFade, bool fadeOut);
    // One rendering of the short path through one ear: the response and delay it uses, and how it
    // meets the output. Passes of one response in one step share its output.
    struct ShortPass
    {
        ShortResponse* r;
        int delay;
        bool doFade;
        bool fadeOut;
        float* out;
    };
    void renderShort(const ShortPass* passes, int count, const float* inbuffer, int inHistoryLength,
                     int length);
    void swapShortIR(const float* inbuffer, int inHistoryLength, float* outLeft, float* outRight, int length);
    void forgetShortOutput();
    const float* shortFadeGains(int pos, int count, bool fadeOut);

    void markPartitionsDirty(float* target, const float* ir, int length, int previousLength);
    const float* longFadeGains(bool fadeOut);

    bool mTailRendered = false;
    int mTailLimit = 0;

    // Running cross-fade gains of the long path for the blend length mLongFadeLength, [0] fading
    // out and [1] fading in, for the first min(blend length, bufferSize) samples of a block.
    MultiDimensionalBuffer<float, 2> mLongFadeGains; // [2][bufferSize]
    int mLongFadeLength = 0;                         // 0 for none
    // The fade-out pass of this block left its realtime rendering of each ear in y, from the first
    // mLongHeldPartitions partitions of H.
    bool mLongHeld = false;
    int mLongHeldPartitions = 0;

    HeadphoneStage mHeadphoneStage; // correction of the realtime output
};

// The filter for time-domain responses of one input channel.
class ConvolutionFilterMono : public ConvolutionFilter
{
public:
    ConvolutionFilterMono(int bufferSize, int irLengthMax, const HRTFDataSet& data,
                          const HeadphoneConfig& headphone, bool shortOnly);
    KyrHQ_RESULT prepareLongIR() override;
};
} // namespace KyrHQ

#endif
