// Uniformly partitioned overlap-add convolver for long multichannel impulse responses given as IR
// blocks of pre-transformed partitions: up to four inputs and four outputs, a noise gate that skips
// silent input partitions, and smooth impulse-response and envelope changes through its IR
// manager. Frames of whole partitions run directly (no latency); frames that divide a partition
// are buffered (one partition of latency). Also turns interleaved PCM into an IR block.
#ifndef KYRAUDIO_OLADCONVOLVER_H
#define KYRAUDIO_OLADCONVOLVER_H

#include <stddef.h>
#include <stdint.h>

#include "KYRAudio_OladIRManager.h"

struct PFFFT_Setup;

namespace KyrHQ
{
class OladConvolver
{
public:
    typedef OladConv::spec_t spec_t;
    static const uint32_t CHANNELS_MAX = 4;

    // A convolver outside its limits (1 <= inputs <= outputs <= 4, a positive partition length
    // that is a multiple of 16, a frame that is a whole multiple of the partition or divides it,
    // a finite duration of at least one partition) or one whose allocations fail stays inert:
    // process writes zeros.
    OladConvolver(uint32_t irPartitionLength, uint32_t procFrameLength, uint32_t busSampleRate,
                  float irDurationMax, uint32_t numInputChannels, uint32_t numOutputChannels);
    ~OladConvolver();
    OladConvolver(const OladConvolver&) = delete;
    OladConvolver& operator=(const OladConvolver&) = delete;

    static void* operator new(size_t size);
    static void operator delete(void* p);

    // One frame of nsamps (the frame length given at construction; any other writes zeros)
    // samples per channel.
    void process(const float** inBuffers, float** outBuffers, uint32_t nsamps);

    // Fades to phdr (null: to no impulse response) over fadeTime seconds, when checkIR accepts it;
    // the block must stay valid while the convolver refers to it.
    void setIR(const OladConv::IRheader* phdr, float preDelayTime, float sustainTime, float releaseTime,
               float fadeTime);
    bool checkIR(const OladConv::IRheader* phdr) const;

    // An IR block of interleaved PCM (16-bit, little-endian 24-bit or float samples) cut into
    // partitions of partLen (the convolver's), leading partitions below peakThreshold dropped and
    // the response ended at the first quiet partition after sound. The caller frees it with
    // pffft_aligned_free. Null on failure.
    const OladConv::IRheader* prepareIR(const char* wavFileName, uint32_t numChannels, uint32_t sampleRate,
                                        uint32_t numSamplesPerChannel, uint32_t bytesPerPcmSample,
                                        uint32_t partLen, float peakThreshold, const void* wavData,
                                        size_t& irSize);

    // prepareIR into caller storage of capacity bytes (64-byte aligned) with a work buffer of
    // 2 x partLen floats: allocates nothing. Null when it fails or the block does not fit.
    const OladConv::IRheader* prepareIRInPlace(void* storage, size_t capacity, float* work,
                                               const char* wavFileName, uint32_t numChannels,
                                               uint32_t sampleRate, uint32_t numSamplesPerChannel,
                                               uint32_t bytesPerPcmSample, uint32_t partLen,
                                               float peakThreshold, const void* wavData, size_t& irSize);
    // Bytes of the IR block of numSamplesPerChannel samples in partitions of partLen.
    static uint64_t irBlockBytes(uint32_t numChannels, uint32_t numSamplesPerChannel, uint32_t partLen);

    bool isInitialized() const { return specDline_ != nullptr && pffftSetup_ != nullptr; }
    bool isActive() const { return irMgr_.irLoaded(0) || irMgr_.irLoaded(1); }
    bool isPartitionLongerThanFrame() const { return partLen_ > numSamplesPerFrame_; }
    bool isInputPartSilent(uint32_t ip, uint32_t ch) const
    {
        return specDlinePartLengths_[min(ch, numInputChannels_ - 1)][ip] == 0;
    }
    uint32_t getCurrentIRlength() const { return partLen_ * irMgr_.getNumIrPartitions(irMgr_.curIRindex()); }
    uint32_t getCurrentIRnumChannels() const { return irMgr_.getNumIrChannels(irMgr_.curIRindex()); }
    uint32_t partitionLength() const { return partLen_; }
    const OladConv::IRmgr& irManager() const { return irMgr_; }

private:
    template <typename T> static const T& min(const T& a, const T& b) { return b < a ? b : a; }

    void bufferedIO(const float** inBuffers, float** outBuffers);
    void spectralAnalysis(const float* const* inputBuffers, uint32_t sampleOffset);
    uint32_t spectralConvolution();
    void spectralSynthesis(uint32_t nConvChans);
    void bookKeeping(uint32_t numSamplesDone);
    void cleanup();
    void zeroOutputs(float** outBuffers, uint32_t nsamps) const;

    float* inputBuffers_[CHANNELS_MAX];
    float* outputBuffers_[CHANNELS_MAX];
    float* pOladBacks_[CHANNELS_MAX];
    float* pOladFronts_[CHANNELS_MAX];
    uint32_t* specDlinePartLengths_[CHANNELS_MAX];
    spec_t* specDline_;
    uint32_t ioBufferingCursor_;
    uint32_t busFs_;
    uint32_t partLen_;
    uint32_t fftLen_;
    uint32_t numInputChannels_;
    uint32_t numOutputChannels_;
    uint32_t numIRPartitionsMax_;
    uint32_t specDlineCursor_;
    uint32_t specDlineTotalLen_;
    float fftScalingFactor_;
    float inputNoiseGateThreshold_;
    float numPartitionsPerSec_;
    [[maybe_unused]] uint32_t options_; // required; nothing reads it
    uint32_t numSamplesPerFrame_;
    spec_t* specAccumScratch_[CHANNELS_MAX];
    spec_t* inputScratch_;
    PFFFT_Setup* pffftSetup_;
    OladConv::IRmgr irMgr_;
};
} // namespace KyrHQ

#endif
