// Cost of one convolution filter per rendered block and per second of audio at 48000 Hz: the
// short path (128-tap response) and the long path with 1, 4 and 64 partitions, with the response
// held, posted again unchanged before every block, or replaced before every block (as the direct
// path of a moving source does), with and without a 512-tap headphone correction; and a response
// shaped like a source's direct sound with early reflections, dense or with all-zero partitions.
#include "KYRAudio_ConvolutionFilter.h"
#include "../tests/support/signals.h"
#include "KYRAudio_HeadphoneConfig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{
std::vector<float> noise(int length, uint32_t seed)
{
    std::vector<float> v = kyrtest::noise(static_cast<size_t>(length), seed);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] *= 1.0f / (1.0f + 0.01f * static_cast<float>(i));
    return v;
}

// One filter rendering blocks of the given length with responses of taps taps. posts: 0 none, 1 the
// same response before every block, 2 one of two responses in turn. Taps in [gapFrom, gapTo) are zero.
void run(benchmark::State& state, int block, int taps, int repost, int correctionTaps, int blendLength,
         int gapFrom = 0, int gapTo = 0)
{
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
    filter.setBlendLength(blendLength);
    std::vector<float> left = noise(taps, 1);
    std::vector<float> right = noise(taps, 2);
    std::vector<float> otherLeft = noise(taps, 4);
    std::vector<float> otherRight = noise(taps, 5);
    for (std::vector<float>* ir : {&left, &right, &otherLeft, &otherRight})
        std::fill(ir->begin() + std::min(gapFrom, taps), ir->begin() + std::min(gapTo, taps), 0.0f);
    filter.setIR(left.data(), 10, right.data(), 20, taps);

    float* in = zv_AllocSamples(history + block);
    float* outLeft = zv_AllocSamples(block);
    float* outRight = zv_AllocSamples(block);
    // The input moves on by a block every block, its history continuing the block before, as the
    // HRTF effect passes it; the stream repeats after a second.
    const int streamLength = 48000 / block * block;
    const std::vector<float> x = kyrtest::noise(static_cast<size_t>(streamLength), 3);
    std::fill(in, in + history + block, 0.0f);
    int at = 0;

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
        std::copy(in + block, in + history + block, in);
        std::copy(x.begin() + at, x.begin() + at + block, in + history);
        at = (at + block) % streamLength;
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

// Arguments: block length, partitions (0 = short path), posts, correction taps; the blend is the block.
void BM_ConvolutionFilter(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    const int partitions = static_cast<int>(state.range(1));
    run(state, block, partitions == 0 ? 128 : partitions * block, static_cast<int>(state.range(2)),
        static_cast<int>(state.range(3)), block);
}

// The shape of a source with early reflections at 512 frames: 2060 taps (five partitions, the last
// nearly empty) and a 256-sample blend. Arguments: posts; sparse (taps 512 to 2047 zero, so three
// partitions are all zero).
void BM_ReflectionsResponse(benchmark::State& state)
{
    const bool sparse = state.range(1) != 0;
    run(state, 512, 2060, static_cast<int>(state.range(0)), 1, 256, sparse ? 512 : 0, sparse ? 2048 : 0);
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
BENCHMARK(BM_ReflectionsResponse)->ArgNames({"repost", "sparse"})->ArgsProduct({{0, 1, 2}, {0, 1}});
} // namespace

BENCHMARK_MAIN();
