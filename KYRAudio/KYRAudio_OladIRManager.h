// Impulse responses of the overlap-add convolver: the IR block (a 64-byte header followed by the
// pre-transformed spectra of every partition) and the manager that holds the current and the
// next block, gives each an envelope (pre-delay, sustain, exponential release) and cross-fades
// between them one partition at a time, with one request queued while a cross-fade runs.
#ifndef KYRAUDIO_OLADIRMANAGER_H
#define KYRAUDIO_OLADIRMANAGER_H

#include <stddef.h>
#include <stdint.h>

namespace KyrHQ
{
namespace OladConv
{
typedef float spec_t;

// Header of an IR block; the spectra follow it: for each partition in time order, for each
// channel, 2 x partLen_ floats of pffft's unordered forward transform of the partition's partLen_
// samples followed by partLen_ zeros.
struct IRheader
{
    char originalName_[32]; // zero-filled after a shorter name, no terminator at 32 bytes
    uint32_t partLen_;
    uint32_t numParts_;
    uint32_t numChannels_;
    uint32_t sampleRate_;
    float gain_; // sqrt(energy) / (channels x peak)
    uint32_t spectralDataSize_;
    uint32_t pad[2];

    uint32_t getNumChannels() const { return numChannels_; }
    const spec_t* getSpectralData() const { return reinterpret_cast<const spec_t*>(this + 1); }
};

// A request queued while a cross-fade runs.
struct IRpreset
{
    const IRheader* phdr;
    float predelayTime;
    float sustainTime;
    float releaseTime;
    float fadeTime;
};

class IRmgr
{
public:
    IRmgr();
    ~IRmgr();
    IRmgr(const IRmgr&) = delete;
    IRmgr& operator=(const IRmgr&) = delete;

    // Allocates the scratch spectrum and empties both slots and the queue; false when the
    // allocation fails (nothing is then held).
    bool init(uint32_t numPartitionsMax, uint32_t partitionLength, float numPartitionsPerSec);
    void cleanup();

    // Requests phdr (already checked by the convolver) with its envelope, or no impulse response
    // with a null phdr, reached over fadeTime seconds.
    void setNextIR(const IRheader* phdr, float preDelayTime, float sustainTime, float releaseTime,
                   float fadeTime);

    // Per processed partition, before the convolution: partition ranges, channel counts, the
    // slot with the longer envelope and the spectra of both slots.
    void setupConvolution(uint32_t numInputChannels, uint32_t& numIRpartitionsMin,
                          uint32_t& numIRpartitionsMax, uint32_t& numIRchannelsMax,
                          uint32_t& numConvolutionChannels, uint32_t& longestIrIndex,
                          const spec_t*& curIrSpectrum, const spec_t*& nxtIrSpectrum);
    // Weights of one partition of both slots while a cross-fade runs.
    void setupPartitionBlend(uint32_t partitionIndex, float& curPartitionGain, float& nxtPartitionGain);
    // pspecDst = pspecCur x gainCur (+ pspecNxt x gainNxt), over 2 x specLen floats.
    static void blendIRspectrums(const spec_t* pspecCur, float gainCur, const spec_t* pspecNxt, float gainNxt,
                                 spec_t* pspecDst, uint32_t specLen);
    // Advances a running cross-fade by one partition; the arguments are not read.
    void updateIrTransition(uint32_t partitionLen, uint32_t numOutputChans);

    uint32_t curIRindex() const { return curIRindex_; }
    uint32_t nxtIRindex() const { return curIRindex_ ^ 1u; }
    const IRheader* getIrHeader(uint32_t i) const { return blender_[i].phdr; }
    bool irLoaded(uint32_t i) const { return blender_[i].phdr != nullptr; }
    uint32_t getNumIrPartitions(uint32_t i) const { return blender_[i].numEnvelopeParts; }
    uint32_t getNumIrChannels(uint32_t i) const { return irLoaded(i) ? blender_[i].phdr->numChannels_ : 0; }
    const spec_t* getIrSpectrum(uint32_t i) const
    {
        return irLoaded(i) ? blender_[i].phdr->getSpectralData() : nullptr;
    }
    float getIrNormalizer(uint32_t i) const { return 3.6f / blender_[i].phdr->gain_; }
    uint32_t getNumPredelayParts(uint32_t i) const { return blender_[i].numPredelayParts; }
    // Envelope weight of partition part of slot i; steps the release recursion past the sustain.
    float tickIrEnv(uint32_t i, uint32_t part);
    bool blendingIRs() const { return blendingIRs_; }
    bool blendingEnvelopes() const { return blendingEnvelopes_; }
    bool blending() const { return blendingIRs_ || blendingEnvelopes_; }
    float blendProgress() const { return blendProgress_; }
    const IRpreset& queued() const { return queue_; }
    spec_t* scratch() const { return irModScratch_; }

private:
    struct xF_
    {
        const IRheader* phdr;
        uint32_t numPredelayParts;
        uint32_t numSustainParts;
        uint32_t numReleaseParts;
        uint32_t numEnvelopeParts;
        float predelayTime;
        float sustainTime;
        float releaseTime;
        float envC0;
        float envC1;
        float env_1;
    };

    static void resetIR(xF_& slot);
    void clearBlend();
    void clearQueue();
    // Whole partitions of a time, saturating at the delay-line length.
    uint32_t partitionsOf(float seconds) const;
    uint32_t fadePartitionsOf(float seconds) const;
    static bool sameRequest(const xF_& slot, const IRheader* phdr, float pre, float sus, float rel);
    void startTransition(const IRheader* phdr, float fadeTime);

    float blendDuration_;
    float blendProgress_;
    float blendStep_;
    bool blendingIRs_;
    bool blendingEnvelopes_;
    float numPartitionsPerSec_;
    uint32_t curIRindex_;
    uint32_t numPartitionsMax_;
    uint32_t partitionLen_;
    spec_t* irModScratch_;
    xF_ blender_[2];
    IRpreset queue_;
};
} // namespace OladConv
} // namespace KyrHQ

#endif
