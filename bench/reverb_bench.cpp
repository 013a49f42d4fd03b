// Cost of the shared reverb at 48000 Hz: one mixed block at 256, 512 and 1024 frames with the
// response in place, and one rebuild of the response, for the default room (coefficients 0.25,
// a tail of a few thousand samples) and a reflective one (0.9, the full 32768 samples, 31 orders).
// A rebuild's walk is spread over the blocks that follow the change, a fixed budget of images per
// block: the whole rebuild's time and the slowest block taking part in one are both given as a
// share of one 256-frame block (5.33 ms). A room set on a host thread is built there instead: its
// build and the audio block that takes it over are given the same way.
#include "KYRAudio_HRTFContext.h"
#include "../tests/support/signals.h"
#include "KYRAudio_Reverb.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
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

// A reverb bound to ctx, with the range the context creator gives it.
std::unique_ptr<KyrHQ::Reverb> makeReverb(KyrHQ::HRTFContext* ctx)
{
    std::unique_ptr<KyrHQ::Reverb> reverb(new KyrHQ::Reverb());
    reverb->init(ctx);
    reverb->setAttenuationSettings(0.25f, 250.0f);
    return reverb;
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
    const std::unique_ptr<KyrHQ::Reverb> owned = makeReverb(ctx.get());
    KyrHQ::Reverb& reverb = *owned;

    const std::vector<float> send = kyrtest::noise(static_cast<size_t>(block), 7u, 0.1f);
    std::vector<float> left(send.size()), right(send.size());
    reverb.refreshLateReverberation(); // the response in place, whole
    reverb.process(send.data(), left.data(), right.data(), block);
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
    const std::unique_ptr<KyrHQ::Reverb> owned = makeReverb(ctx.get());
    KyrHQ::Reverb& reverb = *owned;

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

double threadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The blocks of 256 frames that take part in one rebuild, as the audio thread sees them: the
// walk's share of each block, the hand-over and the filter's take-over of the new partitions. One
// iteration is one whole rebuild; its time is that of its slowest block (thread CPU time), and
// "worst_blocks_of_256" is that time over the 5.33 ms of a block, averaged over the rebuilds.
// Argument: room (0 default, 1 reflective).
void BM_SharedReverbBlockWithRebuild(benchmark::State& state)
{
    const int block = 256;
    auto ctx = makeContext(block, reflectionOf(state.range(0)));
    const std::unique_ptr<KyrHQ::Reverb> owned = makeReverb(ctx.get());
    KyrHQ::Reverb& reverb = *owned;
    std::vector<float> send(static_cast<size_t>(block), 0.01f), left(send.size()), right(send.size());
    do
        reverb.process(send.data(), left.data(), right.data(), block);
    while (reverb.rebuildInProgress());

    double worstSum = 0.0;
    int blocks = 0;
    for (auto _ : state)
    {
        reverb.mReverbDirty = true;
        reverb.mRefreshCounter = KyrHQ::Reverb::REFRESH_SPACING;
        double slowest = 0.0;
        blocks = 0;
        do
        {
            const double t0 = threadSeconds();
            reverb.process(send.data(), left.data(), right.data(), block);
            benchmark::DoNotOptimize(left[0]);
            benchmark::ClobberMemory();
            slowest = std::max(slowest, threadSeconds() - t0);
            ++blocks;
        } while (reverb.rebuildInProgress());
        state.SetIterationTime(slowest);
        worstSum += slowest;
    }
    state.counters["blocks_per_rebuild"] = blocks;
    state.counters["worst_blocks_of_256"] =
        benchmark::Counter(worstSum * kRate / block, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SharedReverbBlockWithRebuild)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("room")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// A room set on a host thread: its response is built there and handed over under the lock; the
// block after the hand-over takes over the new partitions. The build's time on the host thread, as
// kyrAudio_SetSimpleBoxRoomParameters spends it, and the hand-over with that block on the audio
// thread, both over one 256-frame block. The room alternates between two of its kind so that every
// build changes the response. Argument: room (0 default, 1 reflective).
void BM_SharedReverbRoomSet(benchmark::State& state)
{
    const int block = 256;
    auto ctx = makeContext(block, reflectionOf(state.range(0)));
    const std::unique_ptr<KyrHQ::Reverb> owned = makeReverb(ctx.get());
    KyrHQ::Reverb& reverb = *owned;
    std::vector<float> send(static_cast<size_t>(block), 0.01f), left(send.size()), right(send.size());
    reverb.refreshLateReverberation();
    reverb.process(send.data(), left.data(), right.data(), block);

    double buildSum = 0.0, handOverSum = 0.0;
    int n = 0;
    for (auto _ : state)
    {
        ctx->settings.mRoom.dimensions[0] = (n++ % 2) ? 8.0f : 8.5f;
        const double t0 = threadSeconds();
        KyrHQ::ReverbBuild build;
        reverb.beginBuild(build);
        build.run();
        const double t1 = threadSeconds();
        reverb.install(build);
        reverb.process(send.data(), left.data(), right.data(), block);
        benchmark::DoNotOptimize(left[0]);
        benchmark::ClobberMemory();
        const double t2 = threadSeconds();
        state.SetIterationTime(t2 - t0);
        buildSum += t1 - t0;
        handOverSum += t2 - t1;
    }
    state.counters["ir_taps"] = reverb.irLength();
    state.counters["build_blocks_of_256"] =
        benchmark::Counter(buildSum * kRate / block, benchmark::Counter::kAvgIterations);
    state.counters["handover_blocks_of_256"] =
        benchmark::Counter(handOverSum * kRate / block, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SharedReverbRoomSet)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("room")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
