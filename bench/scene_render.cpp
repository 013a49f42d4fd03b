// Renders a fixed scene through the public spatialize path and the shared reverb, for comparing
// builds and code paths sample for sample and for counting instructions per source-block (with
// valgrind's callgrind, bench/callgrind.sh).
//
//   scene_render CASE BLOCKS [OUT]       renders BLOCKS blocks, writes the raw float output to OUT
//   scene_render compare A B             prints the largest difference of two outputs relative to
//                                        their peak, in dB ("identical" when bit for bit equal)
//   scene_render memory 0|1|2            prints the resident memory per source of one of three cases
//
// CASE: moving (32 sources moving a little every block, direct path), still (the same sources
// standing), reflections (moving, with early reflections), reverb (moving, with early reflections
// and the shared reverb in a reflective room, whose rebuilds start as the room changes). 48000 Hz,
// 512 frames. Reflection jitter stays on with fixed seeds, so every run renders the same output.
// With the environment variable KYR_SIMD_PATH=sse the scene runs the SSE path even where the
// processor has AVX2 (the x86-64 build's two code paths render the same bits).
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_Reverb.h"
#include "KYRAudio_SimdDispatch.h"
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const int kRate = 48000;
const int kBlock = 512;
const int kSources = 32;

struct Case
{
    const char* name;
    bool moving;
    bool reflections;
    bool sharedReverb;
};

const Case kCases[] = {
    {"moving", true, false, false},
    {"still", false, false, false},
    {"reflections", true, true, false},
    {"reverb", true, true, true},
};

void place(kyrAudioContext context, int source, int block, bool moving)
{
    const float a = 6.2831853f * source / kSources + (moving ? 0.001f * block : 0.0f);
    kyrAudio_SetAudioSourcePos(context, source, 3.0f * std::sin(a), 0.2f * (source % 3), -3.0f * std::cos(a));
}

void setRoom(kyrAudioContext context, float reflection, float width)
{
    kyrAudioBoxRoomParameters room;
    std::memset(&room, 0, sizeof(room));
    room.brp_Size = sizeof(room);
    room.brp_ReflectLeft = room.brp_ReflectRight = room.brp_ReflectUp = room.brp_ReflectDown =
        room.brp_ReflectBehind = room.brp_ReflectFront = reflection;
    room.brp_Width = width;
    room.brp_Height = 3.0f;
    room.brp_Depth = 9.0f;
    kyrAudio_SetSimpleBoxRoomParameters(context, &room);
}

int render(const Case& c, int blocks, const char* outPath)
{
    kyrAudioContext context = nullptr;
    kyrAudioContextConfiguration config = {sizeof(config), kSources, kRate, kBlock};
    if (kyrAudio_CreateContext(&context, &config) != 0) return 1;
    kyrAudio_Enable(context, kyrAudioEnable_SimpleRoomModeling, c.reflections);
    kyrAudio_Enable(context, kyrAudioEnable_LateReverberation, c.sharedReverb);
    if (c.sharedReverb) setRoom(context, 0.9f, 8.0f);
    KyrHQ::HRTFContext& engine = *context->PAVState->veltra_hq_context;
    for (int s = 0; s < kSources; ++s)
    {
        context->PAVState->veltra_hq_effects[s]->mRandomSeed = 1000u + static_cast<unsigned>(s);
        kyrAudio_SetAudioSourceAttenuationMode(context, s, kyrAudioSourceAttenuationMode_InverseSquare, 1.0f);
    }
    engine.reverb.mRandomSeed = 77u;

    float* src = kyrAudio_AllocSamples(kBlock);
    float* left = kyrAudio_AllocSamples(kBlock);
    float* right = kyrAudio_AllocSamples(kBlock);
    std::vector<float> wetLeft(kBlock), wetRight(kBlock);
    FILE* out = outPath ? std::fopen(outPath, "wb") : nullptr;
    if (outPath && !out) return 1;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            const float t = static_cast<float>(b * kBlock + i);
            src[i] = 0.3f * std::sin(0.05f * t) + 0.2f * std::sin(0.73f * t);
        }
        // The room widens now and then, so the shared reverb rebuilds while audio runs.
        if (c.sharedReverb && b % 40 == 20)
            setRoom(context, 0.9f, 8.0f + 0.5f * static_cast<float>(b / 40 + 1));
        for (int s = 0; s < kSources; ++s)
        {
            place(context, s, b, c.moving);
            uint32_t status = 0;
            if (kyrAudio_SpatializeMonoSourceLR(context, s, 0, &status, left, right, src) != 0) return 1;
            if (out)
            {
                std::fwrite(left, sizeof(float), kBlock, out);
                std::fwrite(right, sizeof(float), kBlock, out);
            }
        }
        if (c.sharedReverb)
        {
            std::lock_guard<kyrAudioLock> lock(context->ACLock);
            std::fill(wetLeft.begin(), wetLeft.end(), 0.0f);
            std::fill(wetRight.begin(), wetRight.end(), 0.0f);
            engine.reverb.process(context->ACReverbInput, wetLeft.data(), wetRight.data(), kBlock);
            std::memset(context->ACReverbInput, 0, sizeof(float) * kBlock);
            context->ACReverbSoundMask = 0;
            context->ACReverbHasInput = false;
            if (out)
            {
                std::fwrite(wetLeft.data(), sizeof(float), kBlock, out);
                std::fwrite(wetRight.data(), sizeof(float), kBlock, out);
            }
        }
    }
    if (out) std::fclose(out);
    kyrAudio_FreeSamples(src);
    kyrAudio_FreeSamples(left);
    kyrAudio_FreeSamples(right);
    kyrAudio_DestroyContext(context);
    return 0;
}

long residentBytes()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// Resident memory per source of a 64-source context that has rendered a few blocks of every source:
// direct path only (which 0), with early reflections (1), with per-source late reverberation (2).
// Run each in a process of its own: memory freed by one case stays resident for the next.
int memory(int which)
{
    const int sources = 64;
    const struct
    {
        const char* name;
        bool reflections, perSourceReverb;
    } cases[] = {{"direct path only", false, false},
                 {"early reflections", true, false},
                 {"per-source late reverberation", false, true}};
    float* src = kyrAudio_AllocSamples(kBlock);
    float* left = kyrAudio_AllocSamples(kBlock);
    float* right = kyrAudio_AllocSamples(kBlock);
    for (int i = 0; i < kBlock; ++i)
        src[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    if (which < 0 || which > 2) return 2;
    {
        const auto& c = cases[which];
        // Two contexts differing only in their source count: the difference is what the sources hold.
        long bytes[2];
        for (int k = 0; k < 2; ++k)
        {
            const long before = residentBytes();
            kyrAudioContext context = nullptr;
            kyrAudioContextConfiguration config = {
                sizeof(config), static_cast<uint32_t>(k == 0 ? 1 : sources), kRate, kBlock};
            if (kyrAudio_CreateContext(&context, &config) != 0) return 1;
            kyrAudio_Enable(context, kyrAudioEnable_SimpleRoomModeling, c.reflections);
            kyrAudio_Enable(context, kyrAudioEnable_PerSourceReverb, c.perSourceReverb);
            kyrAudio_Enable(context, kyrAudioEnable_LateReverberation, c.perSourceReverb);
            for (int b = 0; b < 3; ++b)
                for (int s = 0; s < static_cast<int>(config.acc_MaxNumSources); ++s)
                {
                    place(context, s % kSources, b, true);
                    uint32_t status = 0;
                    kyrAudio_SpatializeMonoSourceLR(context, s, 0, &status, left, right, src);
                }
            bytes[k] = residentBytes() - before;
            kyrAudio_DestroyContext(context);
        }
        std::printf("%s: %.0f KiB per source\n", c.name,
                    double(bytes[1] - bytes[0]) / (sources - 1) / 1024.0);
    }
    kyrAudio_FreeSamples(src);
    kyrAudio_FreeSamples(left);
    kyrAudio_FreeSamples(right);
    return 0;
}

bool readAll(const char* path, std::vector<float>& v)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    float x;
    while (std::fread(&x, sizeof(float), 1, f) == 1)
        v.push_back(x);
    std::fclose(f);
    return true;
}

int compare(const char* a, const char* b)
{
    std::vector<float> x, y;
    if (!readAll(a, x) || !readAll(b, y) || x.size() != y.size())
    {
        std::printf("outputs differ in length or cannot be read\n");
        return 1;
    }
    if (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0)
    {
        std::printf("identical (%zu samples)\n", x.size());
        return 0;
    }
    double peak = 0.0, diff = 0.0;
    size_t differing = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        peak = std::fmax(peak, std::fabs(double(x[i])));
        const double d = std::fabs(double(x[i]) - double(y[i]));
        diff = std::fmax(diff, d);
        differing += d != 0.0 || std::isnan(d);
    }
    std::printf("%zu of %zu samples differ; largest difference %.1f dB below the peak\n", differing, x.size(),
                -20.0 * std::log10(diff / peak));
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "compare") return compare(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "memory") return memory(std::atoi(argv[2]));
    const char* path = std::getenv("KYR_SIMD_PATH");
    if (path && std::string(path) == "sse") KyrHQ::Simd::selectPath(KyrHQ::Simd::Path::Baseline);
    if (argc >= 3)
        for (const Case& c : kCases)
            if (c.name == std::string(argv[1]))
                return render(c, std::atoi(argv[2]), argc > 3 ? argv[3] : nullptr);
    std::fprintf(stderr,
                 "usage: %s moving|still|reflections|reverb BLOCKS [OUT] | compare A B | memory 0|1|2\n",
                 argv[0]);
    return 2;
}
