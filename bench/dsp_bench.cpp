// Cost of the hot block kernels at the block sizes a game renders (256, 512, 1024 frames).
// Reported per block, per sample ("time_per_sample") and per second of 48000 Hz audio ("time_per_audio_s").
#include "KYRAudio_DspUtils.h"
#include "Platforms/KYRAudio_Platform.h"

#include <benchmark/benchmark.h>

namespace
{
// Sample buffers from the engine's allocator, filled with a quiet, non-denormal signal.
struct Blocks
{
    explicit Blocks(size_t n) : n(n)
    {
        for (float*& p : buf)
        {
            p = zv_AllocSamples(static_cast<int>(2 * n));
            for (size_t i = 0; i < 2 * n; ++i)
                p[i] = 0.001f * static_cast<float>(i % 997) - 0.5f;
        }
    }
    ~Blocks()
    {
        for (float* p : buf)
            zv_FreeSamples(p);
    }
    size_t n;
    float* buf[3];
};

void report(benchmark::State& state, size_t samplesPerIteration)
{
    const double samples = static_cast<double>(state.iterations()) * static_cast<double>(samplesPerIteration);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["time_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Time spent per second of 48000 Hz audio (one channel).
    state.counters["time_per_audio_s"] =
        benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs kernel(blocks) once per iteration; samplesPerFrame counts the samples one frame moves.
template <typename Kernel> void run(benchmark::State& state, size_t samplesPerFrame, const Kernel& kernel)
{
    Blocks b(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        kernel(b);
        benchmark::ClobberMemory();
    }
    report(state, samplesPerFrame * b.n);
}

void BM_mixMono(benchmark::State& state)
{
    run(state, 1, [](Blocks& b) { KyrHQ::Dsp::mixMono(b.buf[0], b.buf[1], b.n, 0.5f); });
}

void BM_ampMono(benchmark::State& state)
{
    run(state, 1, [](Blocks& b) { KyrHQ::Dsp::ampMono(b.buf[0], b.buf[1], b.n, 0.5f); });
}

void BM_rampMono(benchmark::State& state)
{
    run(state, 1,
        [](Blocks& b)
        {
            const float slope = 1.0f / static_cast<float>(b.n);
            benchmark::DoNotOptimize(KyrHQ::Dsp::rampMono(b.buf[0], b.buf[1], b.n, 0.0f, slope));
        });
}

// Interleaving counts output samples: two per item.
void BM_interleave2x32(benchmark::State& state)
{
    run(state, 2, [](Blocks& b) { KyrHQ::Dsp::interleave2x32(b.buf[0], b.buf[1], b.buf[2], b.n); });
}

void BM_deinterleave2x32(benchmark::State& state)
{
    run(state, 2, [](Blocks& b) { KyrHQ::Dsp::deinterleave2x32(b.buf[2], b.buf[0], b.buf[1], b.n); });
}

BENCHMARK(BM_mixMono)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_ampMono)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_rampMono)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_interleave2x32)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_deinterleave2x32)->Arg(256)->Arg(512)->Arg(1024);
} // namespace

BENCHMARK_MAIN();
