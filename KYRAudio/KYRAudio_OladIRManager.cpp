/*
 * Turns requests for an impulse response into weights for each partition of a convolution.
 * setNextIR converts times in seconds to partition counts and fills the slot that is not current;
 * startTransition then makes that slot current at once or starts a cross-fade. For each processed
 * partition, setupConvolution rewinds the envelopes, setupPartitionBlend is called for the
 * response partitions in ascending order, and updateIrTransition moves the fade on and finally
 * swaps the slots. curIRindex_ and the two blending flags tie these calls together: at most one
 * flag is set, and outside a fade the slot that is not current is empty.
 */
#include "KYRAudio_OladIRManager.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "KYRAudio_DspUtils.h"
#include "pffft.h"

namespace KyrHQ
{
namespace OladConv
{
// getSpectralData finds the spectra at this + 1, so a header of another size would shift every
// read of them.
static_assert(sizeof(IRheader) == 64, "an IR block header is 64 bytes");
static_assert(offsetof(IRheader, partLen_) == 32 && offsetof(IRheader, numParts_) == 36 &&
                  offsetof(IRheader, numChannels_) == 40 && offsetof(IRheader, sampleRate_) == 44 &&
                  offsetof(IRheader, gain_) == 48 && offsetof(IRheader, spectralDataSize_) == 52 &&
                  offsetof(IRheader, pad) == 56,
              "IR block header layout");

namespace
{
// Requests closer than these (seconds) to a slot's own are the same request.
const float kPredelayTolerance = 0.1f;
const float kEnvelopeTolerance = 0.5f;
// A cross-fade ends once its progress reaches this.
const float kBlendDone = 0.999f;
// e^-3 and 1 - e^-3: the release falls from 1 to 0 along an exponential that reaches e^-3.
const float kReleaseFloor = 0.049787067f;
const float kReleaseSpan = 0.95021296f;
// Longest fade in partitions; far beyond any use, it keeps the step a positive float.
const double kFadePartitionsMax = 1 << 20;

// NaN fails the comparison as well, so it becomes 0 like a negative time.
float nonNegative(float t)
{
    return t > 0.0f ? t : 0.0f;
}
} // namespace

IRmgr::IRmgr()
    : blendDuration_(0.0f), blendProgress_(0.0f), blendStep_(0.0f), blendingIRs_(false),
      blendingEnvelopes_(false), numPartitionsPerSec_(0.0f), curIRindex_(0), numPartitionsMax_(0),
      partitionLen_(0), irModScratch_(nullptr)
{
    resetIR(blender_[0]);
    resetIR(blender_[1]);
    queue_.phdr = nullptr;
    queue_.predelayTime = queue_.sustainTime = queue_.releaseTime = 0.0f;
    queue_.fadeTime = 0.0f;
}

IRmgr::~IRmgr()
{
    cleanup();
}

// The scratch spectrum is the only memory the manager owns. Header pointers in the slots and the
// queue are borrowed, so their blocks must stay alive while referenced.
void IRmgr::cleanup()
{
    if (irModScratch_) pffft_aligned_free(irModScratch_);
    irModScratch_ = nullptr;
}

bool IRmgr::init(uint32_t numPartitionsMax, uint32_t partitionLength, float numPartitionsPerSec)
{
    cleanup();
    irModScratch_ =
        static_cast<spec_t*>(pffft_aligned_malloc(2 * static_cast<size_t>(partitionLength) * sizeof(spec_t)));
    if (!irModScratch_)
    {
        cleanup();
        return false;
    }
    resetIR(blender_[0]);
    resetIR(blender_[1]);
    clearQueue();
    clearBlend();
    curIRindex_ = 0;
    numPartitionsMax_ = numPartitionsMax;
    partitionLen_ = partitionLength;
    numPartitionsPerSec_ = numPartitionsPerSec;
    return true;
}

void IRmgr::resetIR(xF_& slot)
{
    slot.phdr = nullptr;
    slot.numPredelayParts = slot.numSustainParts = slot.numReleaseParts = slot.numEnvelopeParts = 0;
    slot.predelayTime = slot.sustainTime = slot.releaseTime = 0.0f;
    slot.envC0 = 0.0f;
    slot.envC1 = 1.0f;
    slot.env_1 = 1.0f;
}

void IRmgr::clearBlend()
{
    blendDuration_ = blendProgress_ = blendStep_ = 0.0f;
    blendingIRs_ = blendingEnvelopes_ = false;
}

// A null phdr alone marks the queue as empty, so updateIrTransition does not use the leftover
// fadeTime.
void IRmgr::clearQueue()
{
    queue_.phdr = nullptr;
    queue_.predelayTime = queue_.sustainTime = queue_.releaseTime = 0.0f;
}

uint32_t IRmgr::partitionsOf(float seconds) const
{
    // Rounds to the nearest partition. The negated test sends NaN to 0 along with zero and
    // negative times, and the limit is applied before the cast so that the value fits a uint32_t.
    const double n = nearbyint(static_cast<double>(seconds) * static_cast<double>(numPartitionsPerSec_));
    if (!(n > 0.0)) return 0;
    return n >= static_cast<double>(numPartitionsMax_) ? numPartitionsMax_ : static_cast<uint32_t>(n);
}

uint32_t IRmgr::fadePartitionsOf(float seconds) const
{
    // Rounds up, unlike partitionsOf: 0.1 s at 93.75 partitions per second is 9.375, giving 10
    // here and 9 there. The result is at least 1 because startTransition divides by it.
    const double n = ceil(static_cast<double>(seconds) * static_cast<double>(numPartitionsPerSec_));
    if (!(n > 1.0)) return 1;
    return static_cast<uint32_t>(std::min(n, kFadePartitionsMax));
}

bool IRmgr::sameRequest(const xF_& slot, const IRheader* phdr, float pre, float sus, float rel)
{
    // The block is compared by address, not content. Moving the sustain of the same block from 1.0
    // s to 1.4 s counts as no change.
    return slot.phdr == phdr && fabsf(slot.predelayTime - pre) < kPredelayTolerance &&
           fabsf(slot.sustainTime - sus) < kEnvelopeTolerance &&
           fabsf(slot.releaseTime - rel) < kEnvelopeTolerance;
}

void IRmgr::setNextIR(const IRheader* phdr, float preDelayTime, float sustainTime, float releaseTime,
                      float fadeTime)
{
    if (!phdr)
    {
        // Dropping the queue keeps an older request from starting after the removal.
        clearQueue();
        clearBlend();
        resetIR(blender_[nxtIRindex()]);
        startTransition(nullptr, fadeTime);
        return;
    }
    if (blending())
    {
        if (sameRequest(blender_[nxtIRindex()], phdr, preDelayTime, sustainTime, releaseTime)) return;
        // There is room for one request, so a newer one replaces it. The times are stored as
        // given, since setNextIR clamps them when the request is replayed.
        queue_.phdr = phdr;
        queue_.predelayTime = preDelayTime;
        queue_.sustainTime = sustainTime;
        queue_.releaseTime = releaseTime;
        queue_.fadeTime = fadeTime;
        return;
    }
    preDelayTime = nonNegative(preDelayTime);
    sustainTime = nonNegative(sustainTime);
    releaseTime = nonNegative(releaseTime);
    if (sameRequest(blender_[curIRindex_], phdr, preDelayTime, sustainTime, releaseTime)) return;

    xF_& next = blender_[nxtIRindex()];
    // A pre-delay as long as the delay line leaves no partition to convolve.
    const uint32_t nPre = partitionsOf(preDelayTime);
    // nPre is at most numPartitionsMax_, so total is not below it and avail cannot wrap. With a
    // maximum of 100, a block of 90 partitions and a pre-delay of 20, total is 100 and avail 80.
    const uint32_t total = static_cast<uint32_t>(
        std::min<uint64_t>(numPartitionsMax_, static_cast<uint64_t>(phdr->numParts_) + nPre));
    const uint32_t avail = total - nPre;
    if (sustainTime == 0.0f && releaseTime == 0.0f)
    {
        // Two zero times mean no envelope: the available partitions all count as sustain, with
        // weight 1.
        next.numSustainParts = next.numEnvelopeParts = avail;
        next.numReleaseParts = 0;
    }
    else
    {
        uint32_t nSus = partitionsOf(sustainTime);
        uint32_t nRel = partitionsOf(releaseTime);
        const uint64_t sum = static_cast<uint64_t>(nSus) + nRel;
        if (sum > avail)
        {
            // Shrinks both parts in proportion. Rounding can overshoot by one: 3 + 3 into 3 gives
            // 1.5 each, rounded to 2 + 2, so the sustain gives one back and ends at 1.
            const double scale = static_cast<double>(avail) / static_cast<double>(sum);
            nSus = static_cast<uint32_t>(nearbyint(nSus * scale));
            nRel = static_cast<uint32_t>(nearbyint(nRel * scale));
            if (static_cast<uint64_t>(nSus) + nRel > avail) nSus -= 1;
        }
        next.numSustainParts = nSus;
        next.numReleaseParts = nRel;
        next.numEnvelopeParts = nSus + nRel;
    }
    next.numPredelayParts = nPre;
    next.phdr = phdr;
    next.predelayTime = preDelayTime;
    next.sustainTime = sustainTime;
    next.releaseTime = releaseTime;
    next.envC0 = 0.0f;
    next.envC1 = 1.0f;
    next.env_1 = 1.0f;
    if (next.numReleaseParts > 0)
    {
        // Repeating w = w * envC1 + envC0 from 1 reaches 0 after numReleaseParts steps. For 3
        // partitions envC1 is 0.368 and envC0 is -0.033, so the weights are 1, 0.335 and 0.090,
        // and the next would be 0.
        next.envC1 = expf(-3.0f / static_cast<float>(next.numReleaseParts));
        next.envC0 = (1.0f - next.envC1) * -kReleaseFloor / kReleaseSpan;
        next.env_1 = (1.0f - next.envC0) / next.envC1;
    }
    startTransition(phdr, nonNegative(fadeTime));
}

void IRmgr::startTransition(const IRheader* phdr, float fadeTime)
{
    if (irLoaded(curIRindex_))
    {
        // Slots on the same block differ only in envelope, so one spectrum with a blended weight
        // is enough; different blocks need both spectra.
        blendingEnvelopes_ = blender_[curIRindex_].phdr == blender_[nxtIRindex()].phdr;
        blendingIRs_ = !blendingEnvelopes_;
        blendProgress_ = 0.0f;
        blendDuration_ = fadeTime;
        // Without a fade time the step is 1, which completes the transition at the next
        // updateIrTransition.
        blendStep_ = fadeTime > 0.0f ? 1.0f / static_cast<float>(fadePartitionsOf(fadeTime)) : 1.0f;
        return;
    }
    clearBlend();
    // With nothing loaded there is nothing to fade from, so the new slot becomes current at once.
    if (phdr) curIRindex_ ^= 1u;
}

float IRmgr::tickIrEnv(uint32_t i, uint32_t part)
{
    xF_& slot = blender_[i];
    if (part < slot.numSustainParts) return 1.0f;
    // Returns the weight before stepping, so the first release partition gets 1. The state moves
    // with each call past the sustain, so partitions must be asked for in order and once per pass.
    // The floor at 0 covers the recursion sliding below zero after the release.
    const float w = std::max(0.0f, slot.env_1);
    slot.env_1 = slot.env_1 * slot.envC1 + slot.envC0;
    return w;
}

void IRmgr::setupConvolution(uint32_t numInputChannels, uint32_t& numIRpartitionsMin,
                             uint32_t& numIRpartitionsMax, uint32_t& numIRchannelsMax,
                             uint32_t& numConvolutionChannels, uint32_t& longestIrIndex,
                             const spec_t*& curIrSpectrum, const spec_t*& nxtIrSpectrum)
{
    const uint32_t cur = curIRindex_, nxt = nxtIRindex();
    blender_[cur].env_1 = 1.0f;
    curIrSpectrum = getIrSpectrum(cur);
    nxtIrSpectrum = nullptr;
    numIRpartitionsMin = 0;
    numIRpartitionsMax = blender_[cur].numEnvelopeParts;
    longestIrIndex = cur;
    numIRchannelsMax = getNumIrChannels(cur);
    numConvolutionChannels = std::max(numInputChannels, numIRchannelsMax);
    if (!blending()) return;

    blender_[nxt].env_1 = 1.0f;
    const uint32_t a = blender_[cur].numEnvelopeParts, b = blender_[nxt].numEnvelopeParts;
    numIRpartitionsMin = std::min(a, b);
    numIRpartitionsMax = std::max(a, b);
    longestIrIndex = b > a ? nxt : cur;
    if (blendingIRs_)
    {
        // In an envelope fade nxtIrSpectrum stays null, because both slots share the spectrum
        // already returned as current.
        nxtIrSpectrum = getIrSpectrum(nxt);
        numIRchannelsMax = std::max(numIRchannelsMax, getNumIrChannels(nxt));
        numConvolutionChannels = std::max(numConvolutionChannels, numIRchannelsMax);
    }
}

void IRmgr::setupPartitionBlend(uint32_t partitionIndex, float& curPartitionGain, float& nxtPartitionGain)
{
    const uint32_t cur = curIRindex_, nxt = nxtIRindex();
    const float t = blendProgress_;
    // The current slot must be loaded, since getIrNormalizer reads its header.
    curPartitionGain = getIrNormalizer(cur) * tickIrEnv(cur, partitionIndex);
    nxtPartitionGain = 0.0f;
    if (blendingEnvelopes_)
    {
        // Moves from the current weight to the next one: with weights 1 and 0.5 and t = 0.25 the
        // result is 0.875, times the normalizer.
        const float w = getIrNormalizer(cur) * tickIrEnv(nxt, partitionIndex);
        curPartitionGain = curPartitionGain + (w - curPartitionGain) * t;
    }
    else if (blendingIRs_)
    {
        nxtPartitionGain = getIrNormalizer(nxt) * tickIrEnv(nxt, partitionIndex) * t;
        curPartitionGain = curPartitionGain - curPartitionGain * t;
    }
}

void IRmgr::blendIRspectrums(const spec_t* pspecCur, float gainCur, const spec_t* pspecNxt, float gainNxt,
                             spec_t* pspecDst, uint32_t specLen)
{
    const size_t n = 2 * static_cast<size_t>(specLen);
    Dsp::ampMono(pspecCur, pspecDst, n, gainCur);
    if (pspecNxt && gainNxt != 0.0f) Dsp::mixMono(pspecNxt, pspecDst, n, gainNxt);
}

void IRmgr::updateIrTransition(uint32_t /*partitionLen*/, uint32_t /*numOutputChans*/)
{
    if (!blending()) return;
    blendProgress_ += blendStep_;
    // The limit lies just under 1 so that a sum of rounded steps that falls slightly short still
    // ends the fade.
    if (blendProgress_ < kBlendDone) return;
    // The flags must be cleared and the index swapped before the queued request is replayed;
    // otherwise setNextIR would see a running fade and queue it again.
    clearBlend();
    resetIR(blender_[curIRindex_]);
    curIRindex_ ^= 1u;
    if (queue_.phdr)
    {
        // A copy is needed because clearQueue wipes the fields.
        const IRpreset request = queue_;
        clearQueue();
        setNextIR(request.phdr, request.predelayTime, request.sustainTime, request.releaseTime,
                  request.fadeTime);
    }
}
} // namespace OladConv
} // namespace KyrHQ
