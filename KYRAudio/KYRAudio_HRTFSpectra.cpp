#include "KYRAudio_HRTFSpectra.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "KYRAudio_DspUtils.h"
#include "KYRAudio_PFFFT.h"
#include "Platforms/KYRAudio_Platform.h"

namespace KyrHQ
{
namespace
{
const int kTaps = HRIR_LENGTH;
const int kFFTSize = HRTFSpectra::SPECTRUM_FLOATS;

// Responses the set announces, as angleToIndex counts them (rings with no directions store none);
// 0 when the set stores no responses or its tables could not be addressed as sample buffers.
int storedResponseCount(const HRTFDataSet& set)
{
    if (set.HRTFData == nullptr || set.AzimuthCounts == nullptr || set.Header.ElevationCount < 1) return 0;
    const long long limit = INT_MAX / (2 * kFFTSize);
    long long total = 0;
    for (int r = 0; r < set.Header.ElevationCount && total <= limit; ++r)
        total += std::max(set.AzimuthCounts[r], 0);
    return total <= limit ? static_cast<int>(total) : 0;
}

// The onset delay of a response as the delay-shifted blend applies it: within [0, 128], 0 without
// a delay table.
int onsetDelay(const HRTFDataSet& set, int index, int ear)
{
    if (set.Delays == nullptr) return 0;
    const int32_t d = set.Delays[static_cast<size_t>(index) * 2 + static_cast<size_t>(ear)];
    return d < 0 ? 0 : std::min<int>(d, kTaps);
}
} // namespace

HRTFSpectra* HRTFSpectra::create(const HRTFDataSet& set)
{
    const int count = storedResponseCount(set);
    if (count == 0) return nullptr;
    HRTFSpectra* spectra = new (std::nothrow) HRTFSpectra();
    if (spectra == nullptr) return nullptr;
    spectra->mResponseCount = count;
    const int floats = count * 2 * kFFTSize;
    spectra->mStored = zv_AllocSamples(floats);
    spectra->mDelayed = zv_AllocSamples(floats);
    // The transform the convolution filter's short path uses, so a response posted as a spectrum
    // is the one the filter would have computed from its taps.
    PFFFT fft(kFFTSize);
    float* window = zv_AllocSamples(2 * kFFTSize);
    if (!spectra->mStored || !spectra->mDelayed || !fft.valid() || !window)
    {
        if (window) zv_FreeSamples(window);
        delete spectra;
        return nullptr;
    }
    float* work = window + kFFTSize;
    const int stride = hrtfTapsPerEar(set.Header.SampleRate);
    const int L = std::min(stride, kTaps);
    for (int index = 0; index < count; ++index)
        for (int ear = 0; ear < 2; ++ear)
        {
            const float* r =
                set.HRTFData + (static_cast<size_t>(index) * 2 + ear) * static_cast<size_t>(stride);
            const size_t at = spectra->offset(index, ear);
            memset(window, 0, sizeof(float) * kFFTSize);
            memcpy(window, r, sizeof(float) * static_cast<size_t>(L));
            fft.processForward(window, spectra->mStored + at, work);
            // Shifted by the onset delay and cut at 128 taps, as the blend bounds it.
            const int d = onsetDelay(set, index, ear);
            memset(window, 0, sizeof(float) * kFFTSize);
            memcpy(window + d, r, sizeof(float) * static_cast<size_t>(std::min(L, kTaps - d)));
            fft.processForward(window, spectra->mDelayed + at, work);
        }
    zv_FreeSamples(window);
    return spectra;
}

HRTFSpectra::~HRTFSpectra()
{
    if (mStored) zv_FreeSamples(mStored);
    if (mDelayed) zv_FreeSamples(mDelayed);
}

bool spectralBlendSupports(InterpolationMethod method)
{
    return method == InterpolationMethod_ChooseNearest || method == InterpolationMethod_Blend ||
           method == InterpolationMethod_BlendMinDelay;
}

void blendSpectra(const HRTFSpectra& spectra, const InterpolationSample& sample, const float* gains,
                  float** out)
{
    // Entry k of channel c reads the other ear when the entry is mirrored.
    auto earOf = [&](int k, int c) { return sample.flipped[k] ? 1 - c : c; };
    if (sample.method == InterpolationMethod_ChooseNearest)
    {
        const int k = nearestEntry(sample);
        for (int c = 0; c < 2; ++c)
            Dsp::ampMono(spectra.stored(sample.indices[k], earOf(k, c)), out[c], kFFTSize, gains[c]);
        return;
    }
    // The bilinear weights of interpolateHRTF, each times the ear's gain.
    float w[4];
    bilinearWeights(sample, w);
    const bool delayed = sample.method == InterpolationMethod_Blend;
    for (int c = 0; c < 2; ++c)
    {
        const float* s[4];
        float weights[4];
        for (int k = 0; k < 4; ++k)
        {
            const int ear = earOf(k, c);
            s[k] = delayed ? spectra.delayed(sample.indices[k], ear) : spectra.stored(sample.indices[k], ear);
            weights[k] = w[k] * gains[c];
        }
        Dsp::blend4(s, weights, out[c], kFFTSize);
    }
}
} // namespace KyrHQ
