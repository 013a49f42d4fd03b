// Cost of one volumetric synthesis per source: cap smoothing, the magnitude sum over the
// order's channels and the cepstral minimum-phase step for both ears. The direct path runs it
// once per rendered block, so "audio_s" reads as seconds of audio served per second of CPU at the
// given block size (48000 Hz).
#include "KYRAudio_VolumetricMath.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// An order-8 set with 256-bin spectra (the built-in layout) of positive smooth values.
struct MagnitudeSet
{
    std::vector<float> spectra;
    HRTFDataSet set;
    MagnitudeSet()
    {
        const int channels = 81, length = 256;
        spectra.resize(static_cast<size_t>(2) * channels * length);
        for (size_t i = 0; i < spectra.size(); ++i)
            spectra[i] = (i % (channels * length) < static_cast<size_t>(length) ? 1.0f : 0.02f) *
                         (1.0f + 0.3f * std::cos(0.05f * static_cast<float>(i % length)));
        memset(&set, 0, sizeof(set));
        set.Header.SampleRate = 48000;
        set.Header.AmbisonicOrder = 8;
        set.Header.SpectrumLength = length;
        set.HRTFSphericalHarmonicMagnitudeData = spectra.data();
    }
};

void BM_VolumetricHRTF(benchmark::State& state)
{
    static const MagnitudeSet s;
    KyrHQ::HRTF_SphericalHarmonicOrder.store(static_cast<int>(state.range(1)));
    KyrHQ::VolumetricScratch scratch;
    alignas(16) float coefs[81], left[128], right[128];
    float* ir[2] = {left, right};
    float outsideness = 1.0f;
    float a = 0.0f;
    for (auto _ : state)
    {
        const KYR::Vector3<float> d(std::sin(a), 0.0f, -std::cos(a));
        KyrHQ::calculateVolumetricHRTF(s.set, 2.0f, 0.5f, d, &outsideness, &scratch, coefs, ir);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        a += 0.01f;
    }
    KyrHQ::HRTF_SphericalHarmonicOrder.store(8);
    state.counters["audio_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * state.range(0) / 48000.0, benchmark::Counter::kIsRate);
}
} // namespace

// Args: block size, spherical-harmonic order.
BENCHMARK(BM_VolumetricHRTF)->ArgsProduct({{256, 512, 1024}, {1, 4, 8}});

BENCHMARK_MAIN();
