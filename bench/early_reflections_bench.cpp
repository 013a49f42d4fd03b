// Cost of the image sources per source: one rendered block with early reflections (orders 1 and
// 2 rebuilt every block, as the spatialize path does, then convolved), and one rebuild of the
// per-source late tail. "audio_s" reads as seconds of audio served per second of CPU (48000 Hz).
#include "KYRAudio_ImageSources.h"
#include "KYRAudio_HRTFBuiltinData.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"

#include "bench/noise_data_set.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace KyrHQ;

namespace
{
using NoiseSet = NoiseDataSet;

// A context in the default room (8 x 3 x 5 m, coefficients 0.25) with the usual head and range.
struct Rig
{
    NoiseSet noise;
    std::unique_ptr<HRTFContext> context{new HRTFContext()};
    std::unique_ptr<HRTFEffect> effect{new HRTFEffect(false)};

    explicit Rig(int block)
    {
        context->settings.mAudioBufferSize = block;
        context->settings.mSharedReverbEnabled = false;
        context->snowmanConfig.headRadius = 0.078f;
        context->hrtfManager.init(48000);
        int index = 0;
        context->hrtfManager.registerDataSet(&noise.set, &index);
        context->hrtfManager.setDataSetIndex(index);
        effect->init(context.get(), ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None);
        effect->setAttenuationRange(0.25f, 250.0f);
        effect->mMode = AttenuationMode_InverseSquared;
    }
};

void BM_SourceWithReflections(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    Rig rig(block);
    rig.effect->setReflectionsEnabled(true);
    std::vector<float> in(block, 0.25f), left(block), right(block);
    float x = 0.0f;
    for (auto _ : state)
    {
        // A moving source: every block rebuilds the direct sound and its 24 reflections.
        x = x > 2.0f ? -2.0f : x + 0.01f;
        rig.effect->setPosition(KYR::Vector3f(x, 0.3f, 1.5f));
        rig.effect->process(in.data(), 1, left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * block / 48000.0,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SourceWithReflections)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_LateReverberationRebuild(benchmark::State& state)
{
    Rig rig(512);
    rig.effect->mMaximumDistance = static_cast<float>(state.range(0));
    const Room& room = rig.context->settings.mRoom;
    state.counters["order"] =
        lateReverberationOrder(lateReverberationTime(room), rig.effect->mMaximumDistance, room);
    rig.effect->setPosition(KYR::Vector3f(0.5f, 0.0f, 1.0f));
    rig.effect->setLateReverberationEnabled(true);
    for (auto _ : state)
    {
        rig.effect->refreshLateReverberation();
        benchmark::ClobberMemory();
    }
    state.counters["tail_samples"] = rig.effect->irLength();
}
// Range ends of 100 m and 250 m: highest orders 3 and 10 in the default room.
BENCHMARK(BM_LateReverberationRebuild)->Arg(100)->Arg(250)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
