// Cost of the shared reverb at 48000 Hz: one mixed block at 256, 512 and 1024 frames with the
// response in place, and one rebuild of the response, for the default room (coefficients 0.25,
// a tail of a few thousand samples) and a reflective one (0.9, the full 32768 samples, 31 orders).
// A rebuild runs inside the block that triggers it, so its time is also given as a share of one
// 256-frame block (5.33 ms).
#include "KYRAudio_HRTFContext.h"
#include "../tests/support/signals.h"
#include "KYRAudio_Reverb.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace
{
const int kRate = 48000;

std::unique_ptr<KyrHQ::HRTFContext> makeContext(int block, float reflection)
{
    std::unique_ptr<KyrHQ::HRTFContext> ctx(new KyrHQ::HRTFContext());
    ctx->settings.mSampleRate = kRate;
    ctx->settings.mAudioBufferSize = block;
    ctx->snowmanConfig = SnowmanConfig{0.078f, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
    ctx->hrtfManager.init(kRate);
    for (float& r : ctx->settings.mRoom.reflectionCoefficients)
        r = reflection;
    return ctx;
}

float reflectionOf(int64_t room)
{
    return room == 0 ? 0.25f : 0.9f;
}

// Arguments: block length, room (0 default, 1 reflective).
void BM_SharedReverbBlock(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    auto ctx = makeContext(block, reflectionOf(state.range(1)));
    KyrHQ::Reverb reverb;
    reverb.init(ctx.get());
    reverb.setAttenuationSettings(0.25f, 250.0f);

    const std::vector<float> send = kyrtest::noise(static_cast<size_t>(block), 7u, 0.1f);
    std::vector<float> left(send.size()), right(send.size());
    reverb.process(send.data(), left.data(), right.data(), block); // builds the response
    state.counters["ir_taps"] = reverb.irLength();

    for (auto _ : state)
    {
        reverb.process(send.data(), left.data(), right.data(), block);
        benchmark::DoNotOptimize(left[0]);
        benchmark::ClobberMemory();
    }
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block / kRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SharedReverbBlock)
    ->ArgsProduct({{256, 512, 1024}, {0, 1}})
    ->ArgNames({"block", "room"})
    ->Unit(benchmark::kMicrosecond);

// Argument: room (0 default, 1 reflective).
void BM_SharedReverbRebuild(benchmark::State& state)
{
    auto ctx = makeContext(256, reflectionOf(state.range(0)));
    KyrHQ::Reverb reverb;
    reverb.init(ctx.get());
    reverb.setAttenuationSettings(0.25f, 250.0f);

    for (auto _ : state)
    {
        reverb.refreshLateReverberation();
        benchmark::ClobberMemory();
    }
    state.counters["ir_taps"] = reverb.irLength();
    // Seconds of one rebuild over the 256 / 48000 s of a block; above 1 the block overruns.
    state.counters["blocks_of_256"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 256.0 / kRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SharedReverbRebuild)->Arg(0)->Arg(1)->ArgName("room")->Unit(benchmark::kMillisecond);

// One 256-frame block that rebuilds: the synthesis, the hand-over and the filter's take-over of
// the new partitions, as the audio thread sees it. Argument: room (0 default, 1 reflective).
void BM_SharedReverbBlockWithRebuild(benchmark::State& state)
{
    const int block = 256;
    auto ctx = makeContext(block, reflectionOf(state.range(0)));
    KyrHQ::Reverb reverb;
    reverb.init(ctx.get());
    reverb.setAttenuationSettings(0.25f, 250.0f);
    std::vector<float> send(static_cast<size_t>(block), 0.01f), left(send.size()), right(send.size());
    reverb.process(send.data(), left.data(), right.data(), block);

    for (auto _ : state)
    {
        reverb.mReverbDirty = true;
        reverb.mRefreshCounter = KyrHQ::Reverb::REFRESH_SPACING;
        reverb.process(send.data(), left.data(), right.data(), block);
        benchmark::DoNotOptimize(left[0]);
        benchmark::ClobberMemory();
    }
    state.counters["blocks_of_256"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block / kRate,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SharedReverbBlockWithRebuild)->Arg(0)->Arg(1)->ArgName("room")->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
