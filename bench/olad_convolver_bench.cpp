// Cost of the overlap-add convolver in the shared reverb's configuration (partitions of 512,
// 512-frame blocks, 48000 Hz, one input, four outputs) per block, with a 2- and a 4-channel
// response of 32768 taps (64 partitions), next to the shared reverb's filter mode and its
// overlap-add mode for the default room in the same run.
// Reported: "cpu_per_audio_s", CPU time per second of audio.
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_OladConvolver.h"
#include "KYRAudio_Reverb.h"
#include "pffft.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{
const int kRate = 48000;
const int kBlock = 512;

std::vector<float> noise(size_t n, uint32_t s, float amplitude)
{
    std::vector<float> v(n);
    for (float& x : v)
    {
        s = s * 1664525u + 1013904223u;
        x = amplitude * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

void setRate(benchmark::State& state)
{
    state.counters["cpu_per_audio_s"] = benchmark::Counter(
        double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Argument: channels of the response.
void BM_OladConvolverBlock(benchmark::State& state)
{
    const uint32_t channels = static_cast<uint32_t>(state.range(0));
    KyrHQ::OladConvolver conv(512, kBlock, kRate, 5.0f, 1, 4);
    const uint32_t taps = 32768;
    std::vector<float> pcm = noise(static_cast<size_t>(taps) * channels, 3, 0.5f);
    for (uint32_t i = 0; i < taps; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            pcm[static_cast<size_t>(i) * channels + c] *= std::exp(-4.0f * static_cast<float>(i) / taps);
    size_t size = 0;
    const KyrHQ::OladConv::IRheader* block =
        conv.prepareIR("bench", channels, kRate, taps, 4, 512, 0.0f, pcm.data(), size);
    if (!block)
    {
        state.SkipWithError("no IR block");
        return;
    }
    conv.setIR(block, 0, 0, 0, 0);
    const std::vector<float> in = noise(kBlock, 5, 0.3f);
    std::vector<std::vector<float>> out(4, std::vector<float>(kBlock));
    const float* inputs[1] = {in.data()};
    float* outputs[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
    for (auto _ : state)
    {
        conv.process(inputs, outputs, kBlock);
        benchmark::DoNotOptimize(out[0][0]);
    }
    setRate(state);
    pffft_aligned_free(const_cast<KyrHQ::OladConv::IRheader*>(block));
}

// Argument: 0 the filter mode, 1 the overlap-add mode.
void BM_SharedReverbMode(benchmark::State& state)
{
    std::unique_ptr<KyrHQ::HRTFContext> ctx(new KyrHQ::HRTFContext());
    ctx->settings.mSampleRate = kRate;
    ctx->settings.mAudioBufferSize = kBlock;
    ctx->snowmanConfig = SnowmanConfig{0.078f, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
    ctx->hrtfManager.init(kRate);
    KyrHQ::Reverb reverb;
    reverb.useOladConvolver_ = state.range(0) == 1;
    reverb.init(ctx.get());
    reverb.setAttenuationSettings(0.25f, 250.0f);
    const std::vector<float> send = noise(kBlock, 7, 0.1f);
    std::vector<float> left(kBlock), right(kBlock);
    reverb.process(send.data(), left.data(), right.data(), kBlock); // builds the response
    state.counters["ir_taps"] = reverb.irLength();
    for (auto _ : state)
    {
        reverb.process(send.data(), left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left[0]);
    }
    setRate(state);
}
} // namespace

BENCHMARK(BM_OladConvolverBlock)->ArgName("channels")->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharedReverbMode)->ArgName("overlap_add")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
