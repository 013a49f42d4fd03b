// Cost of the FMOD effects at 48000 Hz and 512-frame blocks, through the test host that loads the
// built plug-in (query and perform passes) exactly as FMOD does; the library is the shared object
// beside this program. Reported: "cpu_per_audio_s" (CPU seconds per second of audio).
// - Spatializer: 1 and 32 sounds (3D attributes every block), against the same renders through
//   kyrAudio_SpatializeMonoSourceInterleaved in a context of its own with the same room (early
//   reflections on, late reverberation off), in one run. One iteration renders every sound once.
// - Spatial reverb: one perform with "Reverb" on, the shared-reverb mix included, after one
//   spatializer feeding the send.
// - Ambisonics: one perform of a first-order field, spherical-harmonic and cube decoding.
#include "../tests/fmod_host/fmod_host.cpp"

#include "KYR_Audio.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{
const int kRate = 48000;
const unsigned kBlock = 512;

std::string pluginPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string exe = n > 0 ? std::string(buf, size_t(n)) : std::string("./x");
    return exe.substr(0, exe.rfind('/') + 1) + "libVeltraSpatializerFMOD.so";
}

fmodhost::Host& host()
{
    static fmodhost::Host h(pluginPath().c_str());
    return h;
}

FMOD_VECTOR placeOf(int s, int sounds, int block)
{
    const float a = 6.2831853f * float(s) / float(sounds) + 0.001f * float(block);
    return {3.0f * std::sin(a), 0.2f * float(s % 3), 3.0f * std::cos(a)};
}

void signal(float* x, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        x[i] = 0.3f * std::sin(0.05f * float(i)) + 0.2f * std::sin(0.73f * float(i));
}

void perAudioSecond(benchmark::State& state)
{
    state.counters["cpu_per_audio_s"] = benchmark::Counter(
        double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FmodPerform(benchmark::State& state)
{
    const int sounds = int(state.range(0));
    fmodhost::Host& h = host();
    if (!h.loaded())
    {
        state.SkipWithError(h.loadError().c_str());
        return;
    }
    std::vector<std::unique_ptr<fmodhost::Dsp>> dsps;
    for (int s = 0; s < sounds; ++s)
        dsps.push_back(h.create("Veltra Spatializer"));
    fmodhost::Block in(1, kBlock), out(2, kBlock);
    signal(in.data(), kBlock);
    int block = 0;
    auto render = [&]
    {
        for (int s = 0; s < sounds; ++s)
        {
            dsps[size_t(s)]->set3D(0, placeOf(s, sounds, block));
            dsps[size_t(s)]->process(in, out);
            benchmark::DoNotOptimize(out.data()[0]);
        }
        ++block;
    };
    for (int warm = 0; warm < 4; ++warm)
        render();
    for (auto _ : state)
        render();
    for (auto& d : dsps)
        d->release();
    perAudioSecond(state);
}

void BM_PublicInterleaved(benchmark::State& state)
{
    const int sounds = int(state.range(0));
    kyrAudioContext ctx = nullptr;
    kyrAudioContextConfiguration config = {sizeof(config), 64, kRate, kBlock};
    if (kyrAudio_CreateContext(&ctx, &config) != 0)
    {
        state.SkipWithError("context creation failed");
        return;
    }
    // The room the FMOD adapter applies at start-up.
    kyrAudioBoxRoomParameters room = {sizeof(room), 0.5f, 0.5f, 0.2f, 0.4f, 0.5f, 0.5f, 8.0f, 3.0f, 5.0f};
    kyrAudio_SetSimpleBoxRoomParameters(ctx, &room);
    kyrAudio_Enable(ctx, kyrAudioEnable_SimpleRoomModeling, 1);
    for (int s = 0; s < sounds; ++s)
    {
        kyrAudio_SetAudioSourceRange(ctx, s, 0.25f, 250.0f);
        kyrAudio_SetAudioSourceAttenuationMode(ctx, s, kyrAudioSourceAttenuationMode_InverseSquare, 1.0f);
    }
    float* src = kyrAudio_AllocSamples(int(kBlock));
    float* dst = kyrAudio_AllocSamples(int(2 * kBlock));
    signal(src, kBlock);
    int block = 0;
    auto render = [&]
    {
        for (int s = 0; s < sounds; ++s)
        {
            const FMOD_VECTOR p = placeOf(s, sounds, block);
            kyrAudio_SetAudioSourcePos(ctx, s, p.x, p.y, -p.z);
            uint32_t status = 0;
            kyrAudio_SpatializeMonoSourceInterleaved(ctx, s, 0, &status, dst, src);
            benchmark::DoNotOptimize(dst[0]);
        }
        ++block;
    };
    for (int warm = 0; warm < 4; ++warm)
        render();
    for (auto _ : state)
        render();
    kyrAudio_FreeSamples(src);
    kyrAudio_FreeSamples(dst);
    kyrAudio_DestroyContext(ctx);
    perAudioSecond(state);
}
// One spatializer feeding the send, then the reverb on its bus; only the reverb's perform is timed.
void BM_ReverbPerform(benchmark::State& state)
{
    fmodhost::Host& h = host();
    if (!h.loaded())
    {
        state.SkipWithError(h.loadError().c_str());
        return;
    }
    auto sound = h.create("Veltra Spatializer");
    auto reverb = h.create("Veltra Spatial Reverb");
    reverb->setBool(1, true); // "Reverb"
    sound->set3D(0, {1.0f, 0.0f, 2.0f});
    fmodhost::Block in(1, kBlock), bus(2, kBlock), out(2, kBlock);
    signal(in.data(), kBlock);
    for (auto _ : state)
    {
        state.PauseTiming();
        sound->process(in, bus);
        state.ResumeTiming();
        reverb->process(bus, out);
        benchmark::DoNotOptimize(out.data()[0]);
    }
    reverb->setBool(1, false);
    sound->release();
    perAudioSecond(state);
}

void BM_AmbisonicPerform(benchmark::State& state)
{
    fmodhost::Host& h = host();
    if (!h.loaded())
    {
        state.SkipWithError(h.loadError().c_str());
        return;
    }
    auto dsp = h.create("Veltra Ambisonics");
    dsp->setBool(1, state.range(0) != 0); // "Virtual Speaker": cube when set
    fmodhost::Block in(4, kBlock), out(2, kBlock);
    for (unsigned i = 0; i < kBlock; ++i)
    {
        const float s = 0.3f * std::sin(0.05f * float(i));
        in.at(i, 0) = s;
        in.at(i, 1) = 0.5f * s;
        in.at(i, 2) = 0.2f * s;
        in.at(i, 3) = 0.7f * s;
    }
    for (int warm = 0; warm < 4; ++warm)
        dsp->process(in, out);
    for (auto _ : state)
    {
        dsp->process(in, out);
        benchmark::DoNotOptimize(out.data()[0]);
    }
    dsp->release();
    perAudioSecond(state);
}
} // namespace

BENCHMARK(BM_FmodPerform)->ArgName("sounds")->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicInterleaved)->ArgName("sounds")->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReverbPerform)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AmbisonicPerform)->ArgName("cube")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
