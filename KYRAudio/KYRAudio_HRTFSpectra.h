// Spectra of a data set's stored responses, so the direct path can blend an HRIR pair in the
// frequency domain and hand it to the convolution filter's short path without a transform. Per
// stored response and ear two tables hold the 256-point forward transform (pffft's unordered
// layout, as the short path convolves with) of the response followed by zeros: as stored, and
// shifted by its onset delay within 128 taps (the form the delay-shifted blend adds up). The
// registry builds them when a set becomes current; renderers only read them. They take 4 KB per
// stored direction, whatever the set's rate: 1.7 MB for the 439 directions of a built-in set.
#ifndef KYRAUDIO_HRTFSPECTRA_H
#define KYRAUDIO_HRTFSPECTRA_H

#include <stddef.h>

#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HRTFInterpolation.h"

namespace KyrHQ
{
class HRTFSpectra
{
public:
    // Floats of one spectrum: the complex values the short path takes per ear.
    static const int SPECTRUM_FLOATS = 2 * HRIR_LENGTH;

    // Both tables of set's responses; null when the set stores no responses or memory runs out.
    // Allocates and transforms: never on the audio path.
    static HRTFSpectra* create(const HRTFDataSet& set);
    ~HRTFSpectra();
    HRTFSpectra(const HRTFSpectra&) = delete;
    HRTFSpectra& operator=(const HRTFSpectra&) = delete;

    // Spectrum of ear ear (0 left) of response index, as stored or shifted by its onset delay.
    const float* stored(int index, int ear) const { return mStored + offset(index, ear); }
    const float* delayed(int index, int ear) const { return mDelayed + offset(index, ear); }

    int responseCount() const { return mResponseCount; }
    // Heap bytes the tables take.
    size_t bytes() const
    {
        return 2 * static_cast<size_t>(mResponseCount) * 2 * SPECTRUM_FLOATS * sizeof(float);
    }

private:
    HRTFSpectra() = default;
    size_t offset(int index, int ear) const
    {
        return (static_cast<size_t>(index) * 2 + static_cast<size_t>(ear)) * SPECTRUM_FLOATS;
    }

    int mResponseCount = 0;
    float* mStored = nullptr;
    float* mDelayed = nullptr;
};

// Whether blendSpectra renders method: the methods whose blend is linear in the stored responses.
bool spectralBlendSupports(InterpolationMethod method);

// The 128-tap pair interpolateHRTF gives for sample (ChooseNearest, Blend or BlendMinDelay), scaled
// per ear by gains[0] and gains[1], as the spectra of spectra's tables: out[0] and out[1] receive
// SPECTRUM_FLOATS floats each (16-byte aligned). Equal to the transform of the scaled time-domain
// pair within float rounding; allocates nothing and takes no lock.
void blendSpectra(const HRTFSpectra& spectra, const InterpolationSample& sample, const float* gains,
                  float** out);
} // namespace KyrHQ

#endif
