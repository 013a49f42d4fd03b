// Cost of one source's block on the direct path: the impulse-response rebuild (setPosition) plus
// the convolution (process), at 48000 Hz for blocks of 256, 512 and 1024 frames. "cpu_per_audio_s"
// reads as seconds of CPU per second of audio for one source (multiply by 1000 for milliseconds).
#include "KYRAudio_HRTFContext.h"
#include "../tests/support/signals.h"
#include "KYRAudio_HRTFEffect.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
struct Source
{
    std::unique_ptr<KyrHQ::HRTFContext> context{new KyrHQ::HRTFContext()};
    std::unique_ptr<KyrHQ::HRTFEffect> effect;
    std::vector<float> in, left, right;

    Source(int frames, float nearField)
    {
        context->settings.mSampleRate = 48000;
        context->settings.mAudioBufferSize = frames;
        context->snowmanConfig = SnowmanConfig{0.078f, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
        context->hrtfManager.init(48000);
        effect.reset(new KyrHQ::HRTFEffect(false));
        effect->init(context.get(), KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None);
        effect->setAttenuationRange(0.25f, 250.0f);
        effect->mMode = AttenuationMode_InverseSquared;
        effect->mNFdist = nearField;
        effect->setBlendLength(256); // the interface's default cross-fade, capped at the block size
        in.resize(frames);
        left.resize(frames);
        right.resize(frames);
        in = kyrtest::noise(static_cast<size_t>(frames), 1, 0.5f);
    }
};

void setCounters(benchmark::State& state)
{
    const double audioSeconds = static_cast<double>(state.iterations()) * state.range(0) / 48000.0;
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A source circling the listener at 2 m (a new direction every block), or standing still (straight
// ahead, where both ears have the same delay, or off to one side).
void runSource(benchmark::State& state, float nearField, float radius, bool moving, float angle = 0.0f)
{
    const int frames = static_cast<int>(state.range(0));
    Source s(frames, nearField);
    for (auto _ : state)
    {
        if (moving) angle += 0.01f;
        s.effect->setPosition(KYR::Vector3f(radius * std::sin(angle), 0.3f, radius * std::cos(angle)));
        s.effect->process(s.in.data(), 1, s.left.data(), s.right.data(), frames);
        benchmark::DoNotOptimize(s.left.data());
        benchmark::DoNotOptimize(s.right.data());
    }
    setCounters(state);
}

void BM_DirectPathMoving(benchmark::State& state)
{
    runSource(state, 1.0f, 2.0f, true);
}
void BM_DirectPathStill(benchmark::State& state)
{
    runSource(state, 1.0f, 2.0f, false);
}
void BM_DirectPathStillSide(benchmark::State& state)
{
    runSource(state, 1.0f, 2.0f, false, 1.0f);
}
void BM_DirectPathNearField(benchmark::State& state)
{
    runSource(state, 1.0f, 0.4f, true);
}
} // namespace

BENCHMARK(BM_DirectPathMoving)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_DirectPathStill)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_DirectPathStillSide)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_DirectPathNearField)->Arg(256)->Arg(512)->Arg(1024);

// The two halves of a moving source's block: the rebuild alone, and the convolution alone with
// no new response posted (so no cross-fade).
namespace
{
void BM_RebuildOnly(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    Source s(frames, 1.0f);
    float angle = 0.0f;
    for (auto _ : state)
    {
        angle += 0.01f;
        s.effect->setPosition(KYR::Vector3f(2 * std::sin(angle), 0.3f, 2 * std::cos(angle)));
    }
    setCounters(state);
}
void BM_ProcessOnly(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    Source s(frames, 1.0f);
    s.effect->setPosition(KYR::Vector3f(1, 0.3f, 1));
    for (auto _ : state)
        s.effect->process(s.in.data(), 1, s.left.data(), s.right.data(), frames);
    setCounters(state);
}
} // namespace
BENCHMARK(BM_RebuildOnly)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_ProcessOnly)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK_MAIN();
