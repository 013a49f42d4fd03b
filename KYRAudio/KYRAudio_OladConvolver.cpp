#include "KYRAudio_OladConvolver.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "KYRAudio_DspUtils.h"
#include "KYRAudio_PFFFT.h"
#include "pffft.h"

namespace KyrHQ
{
using OladConv::IRheader;

namespace
{
// -45 dBFS: input partitions whose peak stays at or below it are not convolved.
const float kNoiseGateThreshold = 0.0056234132f;

template <typename T> T* allocAligned(size_t count)
{
    return static_cast<T*>(pffft_aligned_malloc(count * sizeof(T)));
}

// Zeroed memory is a valid start state: a gate of 0 marks a delay-line slot as silent, so slots
// not yet written are skipped.
template <typename T> T* allocCleared(size_t count)
{
    T* p = allocAligned<T>(count);
    if (p) memset(p, 0, count * sizeof(T));
    return p;
}

template <typename T> void freeAligned(T*& p)
{
    if (p) pffft_aligned_free(p);
    p = nullptr;
}

// One PCM sample as a float: signed 16-bit and little-endian signed 24-bit scaled to +-1,
// 32-bit floats as they are.
float pcmSample(const unsigned char* p, uint32_t bytes)
{
    if (bytes == 2) return static_cast<float>(static_cast<int16_t>(p[0] | (p[1] << 8))) * (1.0f / 32768.0f);
    if (bytes == 3)
    {
        int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        // Bit 23 is the sign: bytes FF FF FF read as 16777215, and subtracting 16777216 leaves -1.
        if (v & 0x800000) v -= 0x1000000;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    float f;
    memcpy(&f, p, sizeof(f));
    return f;
}

bool limitsAccepted(uint32_t partLen, uint32_t frame, uint32_t rate, float duration, uint32_t inputs,
                    uint32_t outputs)
{
    if (inputs < 1 || inputs > outputs || outputs > OladConvolver::CHANNELS_MAX) return false;
    if (partLen == 0 || partLen % 16 != 0 || partLen > (1u << 20) || frame == 0) return false;
    // With partitions of 256, frames of 1024 and 64 pass, while 96 fails because 256 % 96 is 64.
    // The partition loop and the buffering cursor rely on landing exactly on the end.
    if (frame >= partLen ? frame % partLen != 0 : partLen % frame != 0) return false;
    const double samples = static_cast<double>(static_cast<float>(rate)) * static_cast<double>(duration);
    return std::isfinite(samples) && samples >= 1.0 && samples < 4294967296.0;
}
} // namespace

void* OladConvolver::operator new(size_t size)
{
    void* p = pffft_aligned_malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void OladConvolver::operator delete(void* p)
{
    if (p) pffft_aligned_free(p);
}

OladConvolver::OladConvolver(uint32_t irPartitionLength, uint32_t procFrameLength, uint32_t busSampleRate,
                             float irDurationMax, uint32_t numInputChannels, uint32_t numOutputChannels)
    : inputBuffers_(), outputBuffers_(), pOladBacks_(), pOladFronts_(), specDlinePartLengths_(),
      specDline_(nullptr), ioBufferingCursor_(0), busFs_(0), partLen_(0), fftLen_(0), numInputChannels_(0),
      numOutputChannels_(0), numIRPartitionsMax_(0), specDlineCursor_(0), specDlineTotalLen_(0),
      fftScalingFactor_(0.0f), inputNoiseGateThreshold_(0.0f), numPartitionsPerSec_(0.0f), options_(0),
      numSamplesPerFrame_(0), specAccumScratch_(), inputScratch_(nullptr), pffftSetup_(nullptr), irMgr_()
{
    partLen_ = irPartitionLength;
    numSamplesPerFrame_ = procFrameLength;
    busFs_ = busSampleRate;
    numInputChannels_ = numInputChannels;
    numOutputChannels_ = numOutputChannels;
    fftLen_ = 2 * partLen_;
    if (!limitsAccepted(irPartitionLength, procFrameLength, busSampleRate, irDurationMax, numInputChannels,
                        numOutputChannels))
        return;

    const uint32_t samples = static_cast<uint32_t>(static_cast<float>(busSampleRate) * irDurationMax);
    const uint32_t partitions =
        static_cast<uint32_t>(ceilf(static_cast<float>(samples) / static_cast<float>(partLen_)));
    numIRPartitionsMax_ = (partitions + 3) / 4 * 4;
    numPartitionsPerSec_ = static_cast<float>(busSampleRate) / static_cast<float>(partLen_);
    specDlineTotalLen_ = numIRPartitionsMax_ * numInputChannels_ * fftLen_;
    fftScalingFactor_ = powf(static_cast<float>(fftLen_), -1.5f);

    const size_t slots = numIRPartitionsMax_;
    bool ok = (specDline_ = allocCleared<spec_t>(slots * numInputChannels_ * fftLen_)) != nullptr;
    for (uint32_t ch = 0; ok && ch < numInputChannels_; ++ch)
        ok = (specDlinePartLengths_[ch] = allocCleared<uint32_t>(slots)) != nullptr &&
             (inputBuffers_[ch] = allocCleared<float>(partLen_)) != nullptr;
    const bool buffered = isPartitionLongerThanFrame();
    for (uint32_t ch = 0; ok && ch < numOutputChannels_; ++ch)
    {
        ok = (outputBuffers_[ch] = allocCleared<float>(buffered ? fftLen_ : partLen_)) != nullptr &&
             (specAccumScratch_[ch] = allocCleared<spec_t>(fftLen_)) != nullptr;
        if (!ok) break;
        pOladFronts_[ch] = outputBuffers_[ch];
        pOladBacks_[ch] = buffered ? outputBuffers_[ch] + partLen_ : nullptr;
    }
    ok = ok && (inputScratch_ = allocCleared<spec_t>(fftLen_)) != nullptr &&
         (pffftSetup_ = newFftSetup(static_cast<int>(fftLen_), PFFFT_REAL)) != nullptr;
    ioBufferingCursor_ = 0;
    specDlineCursor_ = 0;
    inputNoiseGateThreshold_ = kNoiseGateThreshold;
    ok = ok && irMgr_.init(numIRPartitionsMax_, partLen_, numPartitionsPerSec_);
    if (!ok) cleanup();
}

OladConvolver::~OladConvolver()
{
    cleanup();
}

void OladConvolver::cleanup()
{
    irMgr_.cleanup();
    freeAligned(specDline_);
    for (uint32_t ch = 0; ch < CHANNELS_MAX; ++ch)
    {
        freeAligned(specDlinePartLengths_[ch]);
        freeAligned(inputBuffers_[ch]);
        freeAligned(outputBuffers_[ch]);
        freeAligned(specAccumScratch_[ch]);
        pOladBacks_[ch] = nullptr;
        pOladFronts_[ch] = nullptr;
    }
    freeAligned(inputScratch_);
    if (pffftSetup_) pffft_destroy_setup(pffftSetup_);
    pffftSetup_ = nullptr;
}

void OladConvolver::zeroOutputs(float** outBuffers, uint32_t nsamps) const
{
    for (uint32_t ch = 0; ch < numOutputChannels_ && ch < CHANNELS_MAX; ++ch)
        memset(outBuffers[ch], 0, sizeof(float) * nsamps);
}

void OladConvolver::process(const float** inBuffers, float** outBuffers, uint32_t nsamps)
{
    if (!isActive() || !isInitialized() || nsamps != numSamplesPerFrame_)
    {
        zeroOutputs(outBuffers, nsamps);
        return;
    }
    if (isPartitionLongerThanFrame())
    {
        bufferedIO(inBuffers, outBuffers);
        return;
    }
    const bool onePartition = numSamplesPerFrame_ == partLen_;
    for (uint32_t ch = 0; ch < numOutputChannels_; ++ch)
    {
        // The tail saved by the previous call becomes the start of this output, and the first
        // result is mixed onto it. It is written before any input is read, so in this mode input
        // and output buffers must not overlap.
        memcpy(outBuffers[ch], outputBuffers_[ch], sizeof(float) * partLen_);
        pOladBacks_[ch] = outBuffers[ch];
        pOladFronts_[ch] = onePartition ? outputBuffers_[ch] : outBuffers[ch] + partLen_;
    }
    for (uint32_t offset = 0; offset < nsamps; offset += partLen_)
    {
        spectralAnalysis(inBuffers, offset);
        spectralSynthesis(spectralConvolution());
        bookKeeping(offset + partLen_);
    }
}

void OladConvolver::bufferedIO(const float** inBuffers, float** outBuffers)
{
    const size_t bytes = sizeof(float) * numSamplesPerFrame_;
    for (uint32_t ch = 0; ch < numInputChannels_; ++ch)
        memcpy(inputBuffers_[ch] + ioBufferingCursor_, inBuffers[ch], bytes);
    // Plays the partition finished in the previous cycle. This must come before synthesis, which
    // overwrites the front half with the new tail.
    for (uint32_t ch = 0; ch < numOutputChannels_; ++ch)
        memcpy(outBuffers[ch], pOladFronts_[ch] + ioBufferingCursor_, bytes);
    ioBufferingCursor_ += numSamplesPerFrame_;
    // With partitions of 256 and frames of 64 the cursor goes 64, 128, 192, 256, so every fourth
    // call does the whole spectral work, and the result for the first call's samples starts to
    // come out in the fifth.
    if (ioBufferingCursor_ < partLen_) return;
    spectralAnalysis(inputBuffers_, 0);
    spectralSynthesis(spectralConvolution());
    bookKeeping(0);
}

void OladConvolver::spectralAnalysis(const float* const* inputBuffers, uint32_t sampleOffset)
{
    for (uint32_t ch = 0; ch < numInputChannels_; ++ch)
    {
        const float* in = inputBuffers[ch] + sampleOffset;
        uint32_t& gate = specDlinePartLengths_[ch][specDlineCursor_];
        // Negated so that a NaN peak also closes the gate. The slot then keeps its old spectrum,
        // so readers must check the gate before using it.
        if (!(Dsp::getPeakLevelMono(in, partLen_) > inputNoiseGateThreshold_))
        {
            gate = 0;
            continue;
        }
        // The copy gives pffft an aligned input, which the caller's pointer plus an offset may not
        // be. Zeros in the second half keep the circular convolution from wrapping: two partitions
        // of 256 give 511 samples, which fit in 512.
        memcpy(inputScratch_, in, sizeof(float) * partLen_);
        memset(inputScratch_ + partLen_, 0, sizeof(float) * partLen_);
        spec_t* slot =
            specDline_ + (static_cast<size_t>(specDlineCursor_) * numInputChannels_ + ch) * fftLen_;
        // pffft_zconvolve_accumulate expects the layout of this unordered transform, so
        // prepareIRInPlace must use the same one for the response.
        pffft_transform(pffftSetup_, inputScratch_, slot, nullptr, PFFFT_FORWARD);
        gate = partLen_;
    }
}

uint32_t OladConvolver::spectralConvolution()
{
    uint32_t minParts = 0, maxParts = 0, irChannels = 0, convChannels = 0, longest = 0;
    const spec_t* curSpectrum = nullptr;
    const spec_t* nxtSpectrum = nullptr;
    irMgr_.setupConvolution(numInputChannels_, minParts, maxParts, irChannels, convChannels, longest,
                            curSpectrum, nxtSpectrum);
    convChannels = std::min(convChannels, numOutputChannels_);
    for (uint32_t ch = 0; ch < convChannels; ++ch)
        memset(specAccumScratch_[ch], 0, sizeof(spec_t) * fftLen_);

    const uint32_t cur = irMgr_.curIRindex(), nxt = irMgr_.nxtIRindex();
    const uint32_t predelay = irMgr_.getNumPredelayParts(cur);
    // Predelay starts the walk that many slots behind the newest input. With the cursor at 2, a
    // predelay of 5 and 96 slots, it starts at 2 + 96 - 5 = 93.
    uint32_t d = specDlineCursor_ >= predelay ? specDlineCursor_ - predelay
                                              : specDlineCursor_ + numIRPartitionsMax_ - predelay;
    if (d >= numIRPartitionsMax_) d -= numIRPartitionsMax_;
    const size_t part = fftLen_;
    spec_t* scratch = irMgr_.scratch();
    const auto inputOf = [&](uint32_t slot, uint32_t ch, bool* open) -> const spec_t*
    {
        // Output channels beyond the last input reuse that input, so a mono input feeds every
        // convolved channel.
        const uint32_t ich = std::min(ch, numInputChannels_ - 1);
        *open = specDlinePartLengths_[ich][slot] != 0;
        return specDline_ + (static_cast<size_t>(slot) * numInputChannels_ + ich) * part;
    };
    const auto stepBack = [&](uint32_t slot) { return slot == 0 ? numIRPartitionsMax_ - 1 : slot - 1; };

    // Both loops share p and d. While blending, the first covers the partitions below minParts and
    // the second continues with the longest response up to maxParts; otherwise the second does
    // everything from partition 0.
    uint32_t p = 0;
    if (irMgr_.blending())
    {
        const uint32_t curChannels = irMgr_.getNumIrChannels(cur), nxtChannels = irMgr_.getNumIrChannels(nxt);
        for (; p < minParts; ++p, d = stepBack(d))
        {
            float gCur = 0.0f, gNxt = 0.0f;
            irMgr_.setupPartitionBlend(p, gCur, gNxt);
            for (uint32_t ch = 0; ch < convChannels; ++ch)
            {
                bool open = false;
                const spec_t* in = inputOf(d, ch, &open);
                if (!open) continue;
                const spec_t* c =
                    curSpectrum +
                    (static_cast<size_t>(p) * curChannels + std::min(ch, curChannels - 1)) * part;
                const spec_t* n =
                    nxtSpectrum && nxtChannels > 0
                        ? nxtSpectrum +
                              (static_cast<size_t>(p) * nxtChannels + std::min(ch, nxtChannels - 1)) * part
                        : nullptr;
                const spec_t* ir = c;
                if (!(gCur == 1.0f && n == nullptr))
                {
                    OladConv::IRmgr::blendIRspectrums(c, gCur, n, gNxt, scratch, partLen_);
                    ir = scratch;
                }
                pffft_zconvolve_accumulate(pffftSetup_, ir, in, specAccumScratch_[ch], 1.0f);
            }
        }
    }

    const spec_t* spectrum = irMgr_.getIrSpectrum(longest);
    const uint32_t channels = irMgr_.getNumIrChannels(longest);
    if (spectrum && channels > 0)
    {
        // The fade is applied here as a weight on a single response: at a progress of 0.25 the
        // current one gets 0.75, the next one 0.25.
        const float share = longest == cur ? 1.0f - irMgr_.blendProgress() : irMgr_.blendProgress();
        const float normaliser = irMgr_.getIrNormalizer(longest);
        const uint32_t used = std::min(std::max(numInputChannels_, channels), numOutputChannels_);
        for (; p < maxParts; ++p, d = stepBack(d))
        {
            // Called once per partition and outside the gate test, so all channels share one
            // weight and silent input does not skip the call.
            const float w = irMgr_.tickIrEnv(longest, p) * normaliser * share;
            for (uint32_t ch = 0; ch < used; ++ch)
            {
                bool open = false;
                const spec_t* in = inputOf(d, ch, &open);
                if (!open) continue;
                const spec_t* ir =
                    spectrum + (static_cast<size_t>(p) * channels + std::min(ch, channels - 1)) * part;
                if (w != 1.0f)
                {
                    Dsp::ampMono(ir, scratch, part, w);
                    ir = scratch;
                }
                pffft_zconvolve_accumulate(pffftSetup_, ir, in, specAccumScratch_[ch], 1.0f);
            }
        }
    }
    // Tells spectralSynthesis how many accumulators were cleared for this partition; the others
    // still hold old data and must not be transformed.
    return convChannels;
}

void OladConvolver::spectralSynthesis(uint32_t nConvChans)
{
    for (uint32_t ch = 0; ch < numOutputChannels_; ++ch)
    {
        if (ch >= nConvChans)
        {
            // Not synthesised: its overlap ends here instead of repeating.
            memset(pOladFronts_[ch], 0, sizeof(float) * partLen_);
            continue;
        }
        spec_t* acc = specAccumScratch_[ch];
        pffft_transform(pffftSetup_, acc, acc, nullptr, PFFFT_BACKWARD);
        // The first half completes the partition begun by the previous result's tail. The second
        // half overwrites the front, because no earlier result reaches that far.
        Dsp::mixMono(acc, pOladBacks_[ch], partLen_, fftScalingFactor_);
        Dsp::ampMono(acc + partLen_, pOladFronts_[ch], partLen_, fftScalingFactor_);
    }
}

void OladConvolver::bookKeeping(uint32_t numSamplesDone)
{
    irMgr_.updateIrTransition(partLen_, numOutputChannels_);
    // The cursor moves only now because the convolution takes the slot it points to as the newest
    // input.
    if (++specDlineCursor_ >= numIRPartitionsMax_) specDlineCursor_ = 0;
    if (isPartitionLongerThanFrame())
    {
        // The completed back half becomes the front that bufferedIO plays next, and the front half
        // with the new tail becomes the back that the next result is added to.
        for (uint32_t ch = 0; ch < numOutputChannels_; ++ch)
            std::swap(pOladBacks_[ch], pOladFronts_[ch]);
        ioBufferingCursor_ = 0;
        return;
    }
    for (uint32_t ch = 0; ch < numOutputChannels_; ++ch)
    {
        pOladBacks_[ch] = pOladFronts_[ch];
        // For a frame of 1024 and partitions of 256, the fronts lie at offsets 256, 512 and 768 of
        // the output. After 768 samples the test 768 < 768 fails, so the last tail goes to
        // outputBuffers_ for the next call.
        pOladFronts_[ch] = numSamplesDone < numSamplesPerFrame_ - partLen_ ? pOladFronts_[ch] + partLen_
                                                                           : outputBuffers_[ch];
    }
}

bool OladConvolver::checkIR(const IRheader* phdr) const
{
    if (!phdr) return true;
    if (!isInitialized()) return false;
    const uint64_t expected =
        static_cast<uint64_t>(phdr->numParts_) * phdr->numChannels_ * 2 * phdr->partLen_ * 4;
    // The block's alignment carries over to the spectra, which start 64 bytes in. The size must
    // match exactly: 10 partitions of 256 in 2 channels need 10 * 2 * 512 * 4 = 40960 bytes. The
    // gain test also refuses NaN.
    return reinterpret_cast<uintptr_t>(phdr) % 64 == 0 && phdr->partLen_ == partLen_ && phdr->numParts_ > 0 &&
           phdr->sampleRate_ == busFs_ && phdr->gain_ > 0.0f && phdr->numChannels_ > 0 &&
           phdr->numChannels_ <= numOutputChannels_ && phdr->spectralDataSize_ == expected;
}

void OladConvolver::setIR(const IRheader* phdr, float preDelayTime, float sustainTime, float releaseTime,
                          float fadeTime)
{
    // A refused block is dropped without notice and the current response plays on, so a caller
    // that needs to know must ask checkIR itself.
    if (!checkIR(phdr)) return;
    irMgr_.setNextIR(phdr, preDelayTime, sustainTime, releaseTime, fadeTime);
}

uint64_t OladConvolver::irBlockBytes(uint32_t numChannels, uint32_t numSamplesPerChannel, uint32_t partLen)
{
    if (partLen == 0) return 0;
    // Rounds up: 1000 samples in partitions of 256 give 1255 / 256 = 4 partitions, and with 2
    // channels the block takes 64 + 4 * 2 * 512 * 4 = 16448 bytes.
    const uint64_t partitions = (static_cast<uint64_t>(numSamplesPerChannel) + partLen - 1) / partLen;
    return 64 + partitions * numChannels * 2 * partLen * sizeof(float);
}

const IRheader* OladConvolver::prepareIR(const char* wavFileName, uint32_t numChannels, uint32_t sampleRate,
                                         uint32_t numSamplesPerChannel, uint32_t bytesPerPcmSample,
                                         uint32_t partLen, float peakThreshold, const void* wavData,
                                         size_t& irSize)
{
    // An initialised convolver has a non-zero partLen_, so this test also keeps irBlockBytes from
    // returning 0 and bytes - 64 from wrapping.
    if (!isInitialized() || partLen != partLen_ || numChannels == 0) return nullptr;
    const uint64_t bytes = irBlockBytes(numChannels, numSamplesPerChannel, partLen);
    // The spectra's byte count must fit the header's 32-bit field and the address space.
    if (bytes - 64 > 0xFFFFFFFFull || bytes > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    float* work = allocAligned<float>(2 * static_cast<size_t>(partLen));
    if (!work) return nullptr;
    void* block = pffft_aligned_malloc(static_cast<size_t>(bytes));
    if (!block)
    {
        pffft_aligned_free(work);
        return nullptr;
    }
    const IRheader* hdr =
        prepareIRInPlace(block, static_cast<size_t>(bytes), work, wavFileName, numChannels, sampleRate,
                         numSamplesPerChannel, bytesPerPcmSample, partLen, peakThreshold, wavData, irSize);
    pffft_aligned_free(work);
    // On success the block passes to the caller at its full size, even when quiet partitions were
    // dropped; irSize reports the part in use.
    if (!hdr) pffft_aligned_free(block);
    return hdr;
}

// sampleRate is only recorded here; checkIR later compares it with the bus rate. work goes
// straight to pffft and needs the alignment pffft demands. A failure can leave storage partly
// written but does not touch irSize.
const IRheader* OladConvolver::prepareIRInPlace(void* storage, size_t capacity, float* work,
                                                const char* wavFileName, uint32_t numChannels,
                                                uint32_t sampleRate, uint32_t numSamplesPerChannel,
                                                uint32_t bytesPerPcmSample, uint32_t partLen,
                                                float peakThreshold, const void* wavData, size_t& irSize)
{
    if (!isInitialized() || partLen != partLen_ || numChannels == 0 || !wavData || !storage || !work)
        return nullptr;
    if (bytesPerPcmSample < 2 || bytesPerPcmSample > 4) return nullptr;
    const uint64_t bytes = irBlockBytes(numChannels, numSamplesPerChannel, partLen);
    if (bytes - 64 > 0xFFFFFFFFull || bytes > static_cast<uint64_t>(capacity)) return nullptr;
    const uint64_t partitions =
        (bytes - 64) / (static_cast<uint64_t>(numChannels) * 2 * partLen * sizeof(float));

    unsigned char* block = static_cast<unsigned char*>(storage);
    IRheader* hdr = reinterpret_cast<IRheader*>(block);
    memset(hdr->originalName_, 0, sizeof(hdr->originalName_));
    if (wavFileName)
        memcpy(hdr->originalName_, wavFileName, strnlen(wavFileName, sizeof(hdr->originalName_)));
    hdr->partLen_ = partLen;
    hdr->numChannels_ = numChannels;
    hdr->sampleRate_ = sampleRate;
    spec_t* spectra = reinterpret_cast<spec_t*>(block + 64);

    const unsigned char* pcm = static_cast<const unsigned char*>(wavData);
    const size_t frameBytes = static_cast<size_t>(numChannels) * bytesPerPcmSample;
    double energy = 0.0;
    float overallPeak = 0.0f;
    uint32_t kept = 0;
    bool started = false;
    for (uint64_t k = 0; k < partitions; ++k)
    {
        const uint64_t first = k * partLen;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(partLen, numSamplesPerChannel - first));
        float peak = 0.0f;
        // A quiet leading partition does not advance kept, so the next one overwrites its
        // spectrum. Peaks of 0.0, 0.5, 0.3, 0.0 and 0.4 with a threshold of 0.01 keep the second
        // and third and stop at the fourth; the fifth is not read.
        spec_t* out = spectra + static_cast<size_t>(kept) * numChannels * 2 * partLen;
        for (uint32_t c = 0; c < numChannels; ++c)
        {
            // Peak and energy of the converted samples only.
            for (uint32_t i = 0; i < n; ++i)
                work[i] = pcmSample(pcm + static_cast<size_t>(first + i) * frameBytes +
                                        static_cast<size_t>(c) * bytesPerPcmSample,
                                    bytesPerPcmSample);
            peak = std::max(peak, Dsp::getPeakLevelMono(work, n));
            energy += Dsp::getMagnitudeSquaredMono(work, n);
            // Pads a short last partition as well as the overlap half: 1000 samples in partitions
            // of 256 leave 232 for the fourth, followed by 280 zeros.
            memset(work + n, 0, sizeof(float) * (2 * static_cast<size_t>(partLen) - n));
            pffft_transform(pffftSetup_, work, work, nullptr, PFFFT_FORWARD);
            memcpy(out + static_cast<size_t>(c) * 2 * partLen, work, sizeof(float) * 2 * partLen);
        }
        if (peak >= peakThreshold)
        {
            ++kept;
            overallPeak = std::max(overallPeak, peak);
            started = true;
        }
        else if (started)
        {
            break; // the first quiet partition after sound ends the response
        }
    }
    if (kept == 0 || !(overallPeak >= peakThreshold)) return nullptr;
    hdr->numParts_ = kept;
    hdr->spectralDataSize_ =
        static_cast<uint32_t>(static_cast<uint64_t>(kept) * numChannels * 2 * partLen * 4);
    // An energy of 4.0 over 2 channels with a peak of 0.5 gives 2 / (2 * 0.5) = 2.0.
    hdr->gain_ = static_cast<float>(sqrt(energy) / (static_cast<double>(numChannels) * overallPeak));
    irSize = static_cast<size_t>(hdr->spectralDataSize_) + 64;
    return hdr;
}
} // namespace KyrHQ
