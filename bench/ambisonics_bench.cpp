// Cost of one ambisonic stream block at 48000 Hz and 512 frames through the public interface, for
// orders 1 and 2 and three decodings: spherical-harmonic HRTFs, the cube of eight virtual speakers
// (the FMOD effect's speaker mode) and the 20-point layout. One iteration decodes one block.
// Reported: "cpu_per_audio_s", CPU time per second of audio of the one stream.
#include "KYR_Audio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
const int kRate = 48000;
const int kBlock = 512;

void BM_AmbisonicStream(benchmark::State& state)
{
    const int order = static_cast<int>(state.range(0));
    const auto layout = static_cast<kyrAudioAmbisonicSpeakerLayout>(state.range(1));
    const int channels = (order + 1) * (order + 1);

    kyrAudioContext context = nullptr;
    kyrAudioContextConfiguration config = {sizeof(config), 1, kRate, kBlock};
    kyrAudioAmbisonicStream stream = nullptr;
    if (kyrAudio_CreateContext(&context, &config) != 0 ||
        kyrAudio_CreateAmbisonicStream(context, kRate, kBlock, kyrAudioAmbisonicFormat_AmbiX, order,
                                       &stream) != 0 ||
        kyrAudio_SetAmbisonicSpeakerLayout(stream, layout) != 0)
    {
        state.SkipWithError("stream creation failed");
        if (context) kyrAudio_DestroyContext(context);
        return;
    }

    // A slowly turning field of two plane waves.
    std::vector<float> mono(kBlock), field(static_cast<size_t>(kBlock) * channels), part(field.size());
    for (int i = 0; i < kBlock; ++i)
        mono[i] = 0.3f * std::sin(0.05f * i) + 0.2f * std::sin(0.73f * i);
    kyrAudio_MonoToAmbisonic(mono.data(), 1, 0.2f, -1, kyrAudioAmbisonicFormat_AmbiX, order, field.data(),
                             kBlock);
    kyrAudio_MonoToAmbisonic(mono.data(), -0.5f, 0, 1, kyrAudioAmbisonicFormat_AmbiX, order, part.data(),
                             kBlock);
    for (size_t i = 0; i < field.size(); ++i)
        field[i] += 0.5f * part[i];
    float* dst = kyrAudio_AllocSamples(2 * kBlock);

    int block = 0;
    for (auto _ : state)
    {
        const float a = 0.001f * static_cast<float>(block++);
        kyrAudio_SetAmbisonicOrientation(stream, std::sin(a), 0, -std::cos(a), 0, 1, 0);
        if (kyrAudio_ProcessAmbisonicStreamInterleaved(context, stream, field.data(), dst, kBlock) != 0)
        {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::DoNotOptimize(dst[0]);
    }
    const double audioSeconds = double(kBlock) / kRate;
    state.counters["cpu_per_audio_s"] = benchmark::Counter(
        audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);

    kyrAudio_FreeSamples(dst);
    kyrAudio_DestroyAmbisonicStream(stream);
    kyrAudio_DestroyContext(context);
}
} // namespace

BENCHMARK(BM_AmbisonicStream)
    ->ArgNames({"order", "layout"})
    ->ArgsProduct({{1, 2},
                   {kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics, kyrAudioAmbisonicSpeakerLayout_Cube,
                    kyrAudioAmbisonicSpeakerLayout_20PointElectron}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
