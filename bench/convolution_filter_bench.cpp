// Cost of one convolution filter per rendered block and per second of audio at 48000 Hz: the
// short path (128-tap response) and the long path with 1, 4 and 64 partitions, with the response
// held, posted again unchanged before every block, or replaced before every block (as the direct
// path of a moving source does), with and without a 512-tap headphone correction.
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HeadphoneConfig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{
std::vector<float> noise(int length, uint32_t seed)
{
    std::vector<float> v(static_cast<size_t>(length));
    uint32_t s = seed;
    for (float& x : v)
    {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
    for (size_t i = 0; i < v.size(); ++i)
        v[i] *= 1.0f / (1.0f + 0.01f * static_cast<float>(i));
    return v;
}

// Arguments: block length, partitions (0 = short path), posts (0 none, 1 the same response before
// every block, 2 one of two responses in turn), correction taps.
void BM_ConvolutionFilter(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    const int partitions = static_cast<int>(state.range(1));
    const int repost = static_cast<int>(state.range(2));
    const int correctionTaps = static_cast<int>(state.range(3));
    const int taps = partitions == 0 ? 128 : partitions * block;
    const int history = 218;

    KyrHQ::HeadphoneConfig headphone;
    if (correctionTaps > 1)
    {
        std::vector<float> correction = noise(correctionTaps, 9);
        correction[0] = 1.0f;
        headphone.setIR(correction.data(), correctionTaps, 48000, 48000);
    }
    HRTFDataSet data{};
    KyrHQ::ConvolutionFilterMono filter(block, std::max(32768, taps), data, headphone, false);
    filter.reset();
    filter.setBlendLength(block);
    const std::vector<float> left = noise(taps, 1);
    const std::vector<float> right = noise(taps, 2);
    const std::vector<float> otherLeft = noise(taps, 4);
    const std::vector<float> otherRight = noise(taps, 5);
    filter.setIR(left.data(), 10, right.data(), 20, taps);

    float* in = zv_AllocSamples(history + block);
    float* outLeft = zv_AllocSamples(block);
    float* outRight = zv_AllocSamples(block);
    const std::vector<float> x = noise(history + block, 3);
    std::copy(x.begin(), x.end(), in);

    bool other = false;
    for (auto _ : state)
    {
        if (repost == 1) filter.setIR(left.data(), 10, right.data(), 20, taps);
        if (repost == 2)
        {
            other = !other;
            filter.setIR((other ? otherLeft : left).data(), 10, (other ? otherRight : right).data(), 20,
                         taps);
        }
        headphone.prepare(filter.fftBlockSizeLong());
        filter.process(in, 1, history, outLeft, outRight, block);
        benchmark::DoNotOptimize(outLeft[0]);
        benchmark::ClobberMemory();
    }
    // CPU seconds per second of rendered audio at 48000 Hz.
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block / 48000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    zv_FreeSamples(outRight);
    zv_FreeSamples(outLeft);
    zv_FreeSamples(in);
}

void arguments(benchmark::internal::Benchmark* b)
{
    for (int correction : {1, 512})
        for (int repost : {0, 1, 2})
            for (int block : {256, 512, 1024})
                for (int partitions : {0, 1, 4, 64})
                    b->Args({block, partitions, repost, correction});
    b->ArgNames({"block", "partitions", "repost", "hp_taps"});
}
BENCHMARK(BM_ConvolutionFilter)->Apply(arguments);
} // namespace

BENCHMARK_MAIN();
