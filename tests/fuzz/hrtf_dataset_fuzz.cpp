// libFuzzer target: parses an arbitrary data set image and, when it is accepted, reads every
// element a consumer may read, so that any array pointing past the image shows under ASan.
#include "KYRAudio_HRTFDataset.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HRTFDataSet set;
    if (readHRTFDataSetMemory(data, size, &set) != 0) return 0;

    const HRTFDataHeader& h = set.Header;
    // Taps per ear at the set's rate, worked out apart from the parser: rate * length / 48000.
    const uint64_t L = h.SampleRate * 128ull / 48000;
    const uint64_t Ls = h.SampleRate * 256ull / 48000;
    const uint64_t C = (h.AmbisonicOrder + 1ull) * (h.AmbisonicOrder + 1ull);

    volatile float sink = 0.0f;
    uint64_t direction = 0;
    for (int32_t r = 0; r < h.ElevationCount; ++r)
    {
        if (set.AzimuthCounts[r] < 1) abort();
        for (int32_t a = 0; a < set.AzimuthCounts[r]; ++a, ++direction)
            for (uint64_t e = 0; e < 2; ++e)
            {
                if (set.Delays[direction * 2 + e] < 0) abort();
                const float* ir = set.HRTFData + (direction * 2 + e) * L;
                for (uint64_t t = 0; t < L; ++t)
                    sink = sink + ir[t];
            }
    }
    for (uint64_t i = 0; i < 2 * C * Ls; ++i)
        sink = sink + set.HRTFSphericalHarmonicData[i];
    for (uint64_t i = 0; i < 2 * C * h.SpectrumLength; ++i)
        sink = sink + set.HRTFSphericalHarmonicMagnitudeData[i];
    // The end tag lies inside the image too.
    const uint8_t* endTag =
        reinterpret_cast<const uint8_t*>(set.HRTFSphericalHarmonicMagnitudeData + 2 * C * h.SpectrumLength);
    if (endTag + 4 > data + size) abort();
    return 0;
}
