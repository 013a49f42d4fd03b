// Cost of one HRIR rebuild step per source: lookup plus interpolation for each method, resampling
// and the interaural delay; for the linear methods also the pair as the convolution filter needs it,
// once interpolated in the time domain and transformed (what a posted pair of taps costs), once
// blended from the set's precomputed spectra. The direct path runs each once per rendered block, so the
// "audio_s" rate reads as seconds of audio served per second of CPU at the given block size (48000 Hz).
#include "KYRAudio_HRTFBuiltinData.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_HRTFSpectra.h"
#include "KYRAudio_PFFFT.h"

#include "bench/noise_data_set.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
using NoiseSet = NoiseDataSet;

const NoiseSet& noiseSet()
{
    static const NoiseSet s;
    return s;
}

void setAudioRate(benchmark::State& state)
{
    state.counters["audio_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * state.range(0) / 48000.0, benchmark::Counter::kIsRate);
}

void BM_LookupAndInterpolate(benchmark::State& state)
{
    const HRTFDataSet& set = noiseSet().set;
    const InterpolationMethod method = static_cast<InterpolationMethod>(state.range(1));
    alignas(16) float left[128], right[128];
    float* ir[2] = {left, right};
    float az = 0.0f;
    for (auto _ : state)
    {
        KyrHQ::InterpolationSample s;
        KyrHQ::angleToIndex(set, az, 17.0f, &s);
        s.method = method;
        KyrHQ::interpolateHRTF(set, s, ir, 0, 1);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        az += 1.3f;
        if (az > 180.0f) az -= 360.0f;
    }
    setAudioRate(state);
}

void BM_InterpolateAndTransform(benchmark::State& state)
{
    const HRTFDataSet& set = noiseSet().set;
    const InterpolationMethod method = static_cast<InterpolationMethod>(state.range(1));
    const KyrHQ::PFFFT fft(256);
    alignas(16) float taps[2][256] = {};
    alignas(16) float spectra[2][256];
    alignas(16) float work[256];
    float* ir[2] = {taps[0], taps[1]};
    float az = 0.0f;
    for (auto _ : state)
    {
        KyrHQ::InterpolationSample s;
        KyrHQ::angleToIndex(set, az, 17.0f, &s);
        s.method = method;
        KyrHQ::interpolateHRTF(set, s, ir, 0, 1);
        for (int ear = 0; ear < 2; ++ear)
        {
            for (int t = 0; t < 128; ++t)
                taps[ear][t] *= 0.4f;
            fft.processForward(taps[ear], spectra[ear], work);
        }
        benchmark::DoNotOptimize(spectra);
        az += 1.3f;
        if (az > 180.0f) az -= 360.0f;
    }
    setAudioRate(state);
}

void BM_BlendSpectra(benchmark::State& state)
{
    const HRTFDataSet& set = noiseSet().set;
    static const std::unique_ptr<KyrHQ::HRTFSpectra> tables(KyrHQ::HRTFSpectra::create(set));
    const InterpolationMethod method = static_cast<InterpolationMethod>(state.range(1));
    alignas(16) float spectra[2][256];
    float* out[2] = {spectra[0], spectra[1]};
    const float gains[2] = {0.4f, 0.4f};
    float az = 0.0f;
    for (auto _ : state)
    {
        KyrHQ::InterpolationSample s;
        KyrHQ::angleToIndex(set, az, 17.0f, &s);
        s.method = method;
        KyrHQ::blendSpectra(*tables, s, gains, out);
        benchmark::DoNotOptimize(spectra);
        az += 1.3f;
        if (az > 180.0f) az -= 360.0f;
    }
    setAudioRate(state);
}

void BM_Resample(benchmark::State& state)
{
    const int dest = static_cast<int>(state.range(1));
    const int src = static_cast<int>(state.range(2));
    alignas(16) float ir[128];
    for (auto _ : state)
    {
        for (int i = 0; i < 128; ++i)
            ir[i] = static_cast<float>(i & 7);
        KyrHQ::resampleInPlace(ir, 128, src, dest, true);
        benchmark::DoNotOptimize(ir);
    }
    setAudioRate(state);
}

void BM_InterauralDelay(benchmark::State& state)
{
    const SnowmanConfig head = {0.078f, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
    KYR::Vector3f p(0.3f, 0.1f, 1.0f);
    int delay[2];
    for (auto _ : state)
    {
        KyrHQ::getITD(p, head, 48000, 1.0f, delay);
        benchmark::DoNotOptimize(delay);
        p.x += 0.001f;
    }
    setAudioRate(state);
}
} // namespace

// Args: block size, method (0 ChooseNearest .. 5 NoPhase).
BENCHMARK(BM_LookupAndInterpolate)->ArgsProduct({{256, 512, 1024}, {0, 1, 2, 3, 4, 5}});
// Args: block size, method (0 ChooseNearest, 1 Blend, 2 BlendMinDelay).
BENCHMARK(BM_InterpolateAndTransform)->ArgsProduct({{512}, {0, 1, 2}});
BENCHMARK(BM_BlendSpectra)->ArgsProduct({{512}, {0, 1, 2}});
// Args: block size, destination rate, source rate (44100 from 48000 takes the polyphase path).
BENCHMARK(BM_Resample)->ArgsProduct({{256, 512, 1024}, {44100}, {48000, 16000}});
BENCHMARK(BM_InterauralDelay)->Arg(256)->Arg(512)->Arg(1024);

BENCHMARK_MAIN();
