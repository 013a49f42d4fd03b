// Cost of room estimation at 48000 Hz: one kyrAudio_UpdateRoomModel (ten rays through a callback
// that traces an analytic box, the estimate over the 2048-ray cache and the copy into the engine
// room), and what a room change costs the audio thread with the shared reverb on. The shared reverb
// rebuilds its response in the first block that sees a changed room (at most once every 16 blocks),
// so "after_room_change" times the 16 blocks that follow an update moving the room, and
// "room_steady" the same 16 blocks without a change; their difference is the rebuild.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "tests/support/box_tracer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
const int kRate = 48000;
const int kBlock = 512;

// Two boxes around the origin of the public frame, swapped to make every update move the room.
double gCentre[2][3] = {{0.5, 0.0, -0.5}, {-0.3, 0.2, 0.4}};
double gSize[2][3] = {{7, 3, 6}, {9, 4, 8}};
int gBox = 0;

void traceBox(kyrVector3f origin, kyrVector3f direction, kyrVector3f* hit, kyrVector3f* normal)
{
    const double o[3] = {origin.x, origin.y, origin.z};
    const double d[3] = {direction.x, direction.y, direction.z};
    double p[3], n[3];
    kyrtest::traceFromInside(o, d, gCentre[gBox], gSize[gBox], p, n);
    *hit = kyrVector3f{float(p[0]), float(p[1]), float(p[2])};
    *normal = kyrVector3f{float(n[0]), float(n[1]), float(n[2])};
}

kyrAudioContext makeContext()
{
    kyrAudioContext ctx = nullptr;
    kyrAudioContextConfiguration config = {sizeof(config), 1, kRate, kBlock};
    if (kyrAudio_CreateContext(&ctx, &config) != 0) return nullptr;
    kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1);
    kyrAudio_AssignRaycastCallback(ctx, traceBox);
    // A filled cache, as after a while of use.
    for (int i = 0; i < 205; ++i)
        kyrAudio_UpdateRoomModel(ctx);
    return ctx;
}

void BM_UpdateRoomModel(benchmark::State& state)
{
    kyrAudioContext ctx = makeContext();
    if (!ctx)
    {
        state.SkipWithError("no context");
        return;
    }
    for (auto _ : state)
    {
        kyrAudio_UpdateRoomModel(ctx);
        benchmark::ClobberMemory();
    }
    kyrAudio_DestroyContext(ctx);
}
BENCHMARK(BM_UpdateRoomModel)->Unit(benchmark::kMicrosecond);

// Argument: 1 when an update moves the room before the 16 blocks, 0 when it does not.
void BM_SharedReverbBlocks(benchmark::State& state)
{
    const bool change = state.range(0) != 0;
    kyrAudioContext ctx = makeContext();
    if (!ctx)
    {
        state.SkipWithError("no context");
        return;
    }
    KyrHQ::Reverb& reverb = ctx->PAVState->veltra_hq_context->reverb;
    const int blocks = KyrHQ::Reverb::REFRESH_SPACING;
    std::vector<float> send(kBlock), left(kBlock), right(kBlock);
    for (int i = 0; i < kBlock; ++i)
        send[i] = (i % 97) * 0.001f;
    for (int i = 0; i < 2 * blocks; ++i)
        reverb.process(send.data(), left.data(), right.data(), kBlock); // the first response is built

    for (auto _ : state)
    {
        if (change)
        {
            state.PauseTiming();
            gBox = 1 - gBox;
            kyrAudio_UpdateRoomModel(ctx);
            state.ResumeTiming();
        }
        for (int b = 0; b < blocks; ++b)
            reverb.process(send.data(), left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left[0]);
        benchmark::ClobberMemory();
    }
    state.counters["ir_taps"] = reverb.irLength();
    state.counters["per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    kyrAudio_DestroyContext(ctx);
}
BENCHMARK(BM_SharedReverbBlocks)->Arg(1)->Arg(0)->ArgName("after_room_change")->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
