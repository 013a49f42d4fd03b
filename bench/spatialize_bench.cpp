// Cost of the public spatialize path at 48000 Hz and 512-frame blocks for 1, 8, 32 and 64 sources,
// in five configurations: the direct path only; with early reflections; with early reflections
// and late reverberation, whose shared-reverb send every source feeds and which the shared-reverb
// mix turns into stereo once per block; the direct path through headphone model 1, whose 512-tap
// correction moves every source onto the image-source path; the direct path with the sources
// standing still. One iteration renders one block of every source.
// A second benchmark measures the shared-reverb mix alone, its fixed cost per block, at the block
// sizes a game uses. A third renders a context paced in real time while another thread builds and
// destroys contexts of 64 sources, and reports its worst block against the block's duration. A
// fourth flips late reverberation on for 64 sources with per-source reverberation and reports the
// worst block while their tails are rebuilt. A fifth switches room modelling on from another
// thread while 16 or 64 sources play and reports the worst block against the steady one after it.
// Reported: "cpu_per_audio_s" (CPU time per second of audio for all sources together) and
// "cpu_per_source_audio_s" (the same per source); a fit over the source counts separates the
// cost per source from the fixed cost per block.
// With the environment variable KYR_SIMD_PATH=sse the x86-64 build runs its SSE path even where
// the processor has AVX2, for comparing the two.
#include "KYRAudio_SimdDispatch.h"
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
[[maybe_unused]] const bool s_SsePathAsked = []
{
    const char* path = std::getenv("KYR_SIMD_PATH");
    const bool sse = path && std::string(path) == "sse";
    if (sse) KyrHQ::Simd::selectPath(KyrHQ::Simd::Path::Baseline);
    return sse;
}();

const int kRate = 48000;
const int kBlock = 512;

enum Configuration
{
    DirectOnly = 0,
    EarlyReflections = 1,
    ReflectionsAndSharedReverb = 2,
    HeadphoneModel1 = 3,
    DirectStill = 4
};

class Scene
{
public:
    Scene(int sources, Configuration configuration) : mSources(sources), mConfiguration(configuration)
    {
        kyrAudioContextConfiguration config = {sizeof(config), static_cast<uint32_t>(sources), kRate, kBlock};
        mOk = kyrAudio_CreateContext(&mContext, &config) == 0;
        if (!mOk) return;
        kyrAudio_Enable(mContext, kyrAudioEnable_SimpleRoomModeling,
                        configuration == EarlyReflections || configuration == ReflectionsAndSharedReverb);
        if (configuration == HeadphoneModel1)
            kyrAudio_SetHeadphoneModel(mContext, kyrAudioHeadphones_Vorn_INTERNAL0, nullptr, 0);
        kyrAudio_Enable(mContext, kyrAudioEnable_LateReverberation,
                        configuration == ReflectionsAndSharedReverb);
        mSrc = kyrAudio_AllocSamples(kBlock);
        mLeft = kyrAudio_AllocSamples(kBlock);
        mRight = kyrAudio_AllocSamples(kBlock);
        for (int i = 0; i < kBlock; ++i)
            mSrc[i] = 0.3f * std::sin(0.05f * i) + 0.2f * std::sin(0.73f * i);
        for (int s = 0; s < sources; ++s)
        {
            const float a = 6.2831853f * s / sources;
            kyrAudio_SetAudioSourcePos(mContext, s, 3.0f * std::sin(a), 0.2f * (s % 3), -3.0f * std::cos(a));
            kyrAudio_SetAudioSourceAttenuationMode(mContext, s, kyrAudioSourceAttenuationMode_InverseSquare,
                                                   1.0f);
        }
    }
    ~Scene()
    {
        kyrAudio_FreeSamples(mSrc);
        kyrAudio_FreeSamples(mLeft);
        kyrAudio_FreeSamples(mRight);
        if (mContext) kyrAudio_DestroyContext(mContext);
    }
    bool ok() const { return mOk; }

    // One block of every source, moving each a little so that every block rebuilds its response
    // (standing still in DirectStill).
    bool renderBlock(int block)
    {
        for (int s = 0; s < mSources; ++s)
        {
            const float a =
                6.2831853f * s / mSources + (mConfiguration == DirectStill ? 0.0f : 0.001f * block);
            kyrAudio_SetAudioSourcePos(mContext, s, 3.0f * std::sin(a), 0.2f * (s % 3), -3.0f * std::cos(a));
            uint32_t status = 0;
            if (kyrAudio_SpatializeMonoSourceLR(mContext, s, 0, &status, mLeft, mRight, mSrc) != 0)
                return false;
            benchmark::DoNotOptimize(mLeft[0]);
        }
        if (mConfiguration == ReflectionsAndSharedReverb)
        {
            uint32_t status = 0;
            if (kyrAudio_MixInSharedReverbLR(mContext, 0, &status, mLeft, mRight) != 0) return false;
            benchmark::DoNotOptimize(mLeft[0]);
        }
        return true;
    }

private:
    int mSources;
    Configuration mConfiguration;
    bool mOk = false;
    kyrAudioContext mContext = nullptr;
    float* mSrc = nullptr;
    float* mLeft = nullptr;
    float* mRight = nullptr;
};

void BM_Spatialize(benchmark::State& state)
{
    const int sources = static_cast<int>(state.range(0));
    Scene scene(sources, static_cast<Configuration>(state.range(1)));
    if (!scene.ok())
    {
        state.SkipWithError("context creation failed");
        return;
    }
    for (int warm = 0; warm < 4; ++warm)
        scene.renderBlock(warm);
    int block = 0;
    for (auto _ : state)
        if (!scene.renderBlock(block++))
        {
            state.SkipWithError("render failed");
            return;
        }
    const double audioSeconds = double(kBlock) / kRate;
    // Inverted iteration rates: CPU seconds per second of audio.
    state.counters["cpu_per_audio_s"] = benchmark::Counter(
        audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["cpu_per_source_audio_s"] = benchmark::Counter(
        sources * audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK(BM_Spatialize)
    ->ArgNames({"sources", "config"})
    ->ArgsProduct({{1, 8, 32, 64},
                   {DirectOnly, EarlyReflections, ReflectionsAndSharedReverb, HeadphoneModel1, DirectStill}})
    ->Unit(benchmark::kMicrosecond);

namespace
{
// The shared-reverb mix of one block with a fed send and no sources: the fixed cost a context
// with late reverberation pays per block, whatever its source count.
void BM_SharedReverbMix(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    kyrAudioContextConfiguration config = {sizeof(config), 1, kRate, static_cast<uint32_t>(block)};
    kyrAudioContext context = nullptr;
    if (kyrAudio_CreateContext(&context, &config) != 0)
    {
        state.SkipWithError("context creation failed");
        return;
    }
    kyrAudio_Enable(context, kyrAudioEnable_LateReverberation, 1);
    float* left = kyrAudio_AllocSamples(block);
    float* right = kyrAudio_AllocSamples(block);
    std::memset(left, 0, sizeof(float) * block);
    std::memset(right, 0, sizeof(float) * block);
    int n = 0;
    for (auto _ : state)
    {
        // Feeds the send as a source would, so every block convolves and the tail never runs out.
        for (int i = 0; i < block; ++i)
            context->ACReverbInput[i] = 0.01f * std::sin(0.05f * float(n + i));
        context->ACReverbHasInput = true;
        n += block;
        uint32_t status = 0;
        if (kyrAudio_MixInSharedReverbLR(context, 0, &status, left, right) != 0)
        {
            state.SkipWithError("mix failed");
            break;
        }
        benchmark::DoNotOptimize(left[0]);
    }
    state.counters["cpu_per_audio_s"] = benchmark::Counter(
        double(block) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    kyrAudio_FreeSamples(left);
    kyrAudio_FreeSamples(right);
    kyrAudio_DestroyContext(context);
}
} // namespace

BENCHMARK(BM_SharedReverbMix)
    ->ArgName("frames")
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond);

// The counters of a worst-block row: the longest block against the block's duration.
void reportWorstBlock(benchmark::State& state, double worstMs, double blockMs)
{
    state.counters["worst_block_ms"] = worstMs;
    state.counters["block_ms"] = blockMs;
}

// 8 sources at 256 frames rendered on a real-time schedule for 200 blocks, while another thread
// builds and destroys 64-source contexts of 65536-frame blocks: "worst_block_ms" against
// "block_ms", the block's duration.
void BM_WorstBlockWhileAnotherContextIsBuilt(benchmark::State& state)
{
    typedef std::chrono::steady_clock Clock;
    const int length = 256, sources = 8, blocks = 200;
    const double blockMs = 1000.0 * length / kRate;
    kyrAudioContextConfiguration config;
    config.acc_Size = sizeof(config);
    config.acc_MaxNumSources = sources;
    config.acc_SampleRate = kRate;
    config.acc_BufferLength = length;
    kyrAudioContext ctx = nullptr;
    if (kyrAudio_CreateContext(&ctx, &config) != 0) return state.SkipWithError("no context");
    float* in = kyrAudio_AllocSamples(length);
    float* left = kyrAudio_AllocSamples(length);
    float* right = kyrAudio_AllocSamples(length);
    for (int i = 0; i < length; ++i)
        in[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    double worst = 0.0;
    for (auto _ : state)
    {
        std::atomic<bool> stop{false};
        std::thread builder(
            [&stop]
            {
                kyrAudioContextConfiguration big;
                big.acc_Size = sizeof(big);
                big.acc_MaxNumSources = 64;
                big.acc_SampleRate = kRate;
                big.acc_BufferLength = 65536;
                while (!stop.load())
                {
                    kyrAudioContext other = nullptr;
                    if (kyrAudio_CreateContext(&other, &big) == 0) kyrAudio_DestroyContext(other);
                }
            });
        Clock::time_point next = Clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            const Clock::time_point t0 = Clock::now();
            for (int s = 0; s < sources; ++s)
            {
                kyrAudio_SetAudioSourcePos(ctx, s, 2.0f * std::sin(0.1f * (b + s)), 0.0f, -2.0f);
                uint32_t status = 0;
                kyrAudio_SpatializeMonoSourceLR(ctx, s, 0, &status, left, right, in);
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            worst = ms > worst ? ms : worst;
            next += std::chrono::microseconds(static_cast<long>(blockMs * 1000.0));
            std::this_thread::sleep_until(next);
        }
        stop.store(true);
        builder.join();
    }
    reportWorstBlock(state, worst, blockMs);
    kyrAudio_FreeSamples(in);
    kyrAudio_FreeSamples(left);
    kyrAudio_FreeSamples(right);
    kyrAudio_DestroyContext(ctx);
}
BENCHMARK(BM_WorstBlockWhileAnotherContextIsBuilt)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 64 sources at 512 frames with early reflections and per-source reverberation: late
// reverberation is switched on after a few blocks, and "worst_block_ms" is the longest block from
// the switch until every source's tail has been rebuilt (and a little beyond), against "block_ms".
void BM_WorstBlockFlippingLateReverberation(benchmark::State& state)
{
    typedef std::chrono::steady_clock Clock;
    const int sources = 64, settle = 8, blocks = sources + 16;
    const double blockMs = 1000.0 * kBlock / kRate;
    kyrAudioContextConfiguration config = {sizeof(config), static_cast<uint32_t>(sources), kRate, kBlock};
    kyrAudioContext ctx = nullptr;
    if (kyrAudio_CreateContext(&ctx, &config) != 0) return state.SkipWithError("no context");
    kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1);
    kyrAudio_Enable(ctx, kyrAudioEnable_PerSourceReverb, 1);
    float* in = kyrAudio_AllocSamples(kBlock);
    float* left = kyrAudio_AllocSamples(kBlock);
    float* right = kyrAudio_AllocSamples(kBlock);
    for (int i = 0; i < kBlock; ++i)
        in[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    for (int s = 0; s < sources; ++s)
    {
        const float a = 6.2831853f * s / sources;
        kyrAudio_SetAudioSourcePos(ctx, s, 3.0f * std::sin(a), 0.2f * (s % 3), -3.0f * std::cos(a));
    }
    double worst = 0.0;
    for (auto _ : state)
    {
        kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 0);
        for (int b = 0; b < settle + blocks; ++b)
        {
            if (b == settle) kyrAudio_Enable(ctx, kyrAudioEnable_LateReverberation, 1);
            const Clock::time_point t0 = Clock::now();
            for (int s = 0; s < sources; ++s)
            {
                uint32_t status = 0;
                kyrAudio_SpatializeMonoSourceLR(ctx, s, 0, &status, left, right, in);
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (b >= settle) worst = ms > worst ? ms : worst;
        }
    }
    reportWorstBlock(state, worst, blockMs);
    kyrAudio_FreeSamples(in);
    kyrAudio_FreeSamples(left);
    kyrAudio_FreeSamples(right);
    kyrAudio_DestroyContext(ctx);
}
BENCHMARK(BM_WorstBlockFlippingLateReverberation)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Sources at 256 frames rendered on a real-time schedule, moving a little every block; after a
// few blocks another thread switches room modelling on, which grows every source's effect to the
// long responses of the early reflections. "worst_block_ms" is the longest block from the switch
// until 8 blocks after the switching call returned, "steady_block_ms" the median of the 32
// blocks after those, and "worst_to_steady" their ratio (the largest of three runs, each on a new
// context, since an effect grows only once).
void BM_WorstBlockSwitchingRoomModelling(benchmark::State& state)
{
    typedef std::chrono::steady_clock Clock;
    const int length = 256, sources = static_cast<int>(state.range(0)), settle = 16, after = 8, steady = 32;
    const double blockMs = 1000.0 * length / kRate;
    kyrAudioContextConfiguration config = {sizeof(config), static_cast<uint32_t>(sources), kRate,
                                           static_cast<uint32_t>(length)};
    float* in = kyrAudio_AllocSamples(length);
    float* left = kyrAudio_AllocSamples(length);
    float* right = kyrAudio_AllocSamples(length);
    for (int i = 0; i < length; ++i)
        in[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    double worst = 0.0, steadyMs = 0.0, ratio = 0.0;
    for (auto _ : state)
    {
        kyrAudioContext ctx = nullptr;
        if (kyrAudio_CreateContext(&ctx, &config) != 0) return state.SkipWithError("no context");
        std::atomic<bool> go{false}, switched{false};
        std::thread host(
            [&]
            {
                while (!go.load())
                    std::this_thread::yield();
                kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1);
                switched.store(true);
            });
        std::vector<double> times;
        int switchedAt = -1;
        Clock::time_point next = Clock::now();
        for (int b = 0; switchedAt < 0 || b < switchedAt + after + steady; ++b)
        {
            if (b == settle) go.store(true);
            const Clock::time_point t0 = Clock::now();
            for (int s = 0; s < sources; ++s)
            {
                const float a = 6.2831853f * s / sources + 0.001f * b;
                kyrAudio_SetAudioSourcePos(ctx, s, 3.0f * std::sin(a), 0.2f * (s % 3), -3.0f * std::cos(a));
                uint32_t status = 0;
                kyrAudio_SpatializeMonoSourceLR(ctx, s, 0, &status, left, right, in);
                benchmark::DoNotOptimize(left[0]);
            }
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (switchedAt < 0 && switched.load()) switchedAt = b;
            next += std::chrono::microseconds(static_cast<long>(blockMs * 1000.0));
            std::this_thread::sleep_until(next);
        }
        host.join();
        double runWorst = 0.0;
        for (int b = settle; b <= switchedAt + after; ++b)
            runWorst = std::max(runWorst, times[b]);
        std::vector<double> tail(times.begin() + switchedAt + after + 1, times.end());
        std::sort(tail.begin(), tail.end());
        const double runSteady = tail[tail.size() / 2];
        if (runWorst / runSteady > ratio)
        {
            ratio = runWorst / runSteady;
            worst = runWorst;
            steadyMs = runSteady;
        }
        kyrAudio_DestroyContext(ctx);
    }
    reportWorstBlock(state, worst, blockMs);
    state.counters["steady_block_ms"] = steadyMs;
    state.counters["worst_to_steady"] = ratio;
    kyrAudio_FreeSamples(in);
    kyrAudio_FreeSamples(left);
    kyrAudio_FreeSamples(right);
}
BENCHMARK(BM_WorstBlockSwitchingRoomModelling)
    ->ArgName("sources")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
