// Cost of the spectrum analyzer per 512-frame block at 48000 Hz, window 1024, overlap 512 (one
// window per block): feeding the block alone, and feeding it then reading the multichannel or the
// steered ambisonic spectrum, for first-order (4) and second-order (9) channel counts.
#include "KYR_Audio.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{
const int kRate = 48000;
const int kBlock = 512;
const int kWindow = 1024;
const int kOverlap = 512;

enum Read
{
    ReadNothing = 0,
    ReadMultiChannel = 1,
    ReadAmbisonic = 2
};

// Arguments: channel count, what is read after each block.
void BM_SpectrumAnalyzerBlock(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const Read read = static_cast<Read>(state.range(1));
    kyrAudioSpectrumAnalyzer analyzer = nullptr;
    if (kyrAudio_CreateSpectrumAnalyzer(channels, kWindow, kOverlap, &analyzer) != 0)
    {
        state.SkipWithError("creation failed");
        return;
    }
    std::vector<float> block(static_cast<size_t>(kBlock) * channels);
    uint32_t s = 11u;
    for (float& x : block)
    {
        s = s * 1664525u + 1013904223u;
        x = 0.1f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    std::vector<float> spectrum(static_cast<size_t>(kWindow / 2) * channels);
    std::vector<float> coefs(static_cast<size_t>(channels));
    kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(analyzer, 0.3f, 0.2f, 0.9f, coefs.data());

    for (auto _ : state)
    {
        kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(analyzer, block.data(), kBlock);
        if (read == ReadMultiChannel)
            kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(analyzer, spectrum.data());
        else if (read == ReadAmbisonic)
            kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(analyzer, coefs.data(), spectrum.data());
        benchmark::DoNotOptimize(spectrum[1]);
        benchmark::ClobberMemory();
    }
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    kyrAudio_DestroySpectrumAnalyzer(analyzer);
}
BENCHMARK(BM_SpectrumAnalyzerBlock)
    ->ArgsProduct({{4, 9}, {ReadNothing, ReadMultiChannel, ReadAmbisonic}})
    ->ArgNames({"channels", "read"})
    ->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
