// Demo: renders through the public interface of the deliverable, as an application would. A
// generated mono signal circles the listener in a box room with early reflections and the shared
// reverb send switched on; the binaural result is written as a 16-bit stereo WAV file. Then a
// still source is rendered in a few directions and the interaural level and time differences
// measured in the output are printed.
//
//   kyr_demo [output.wav]     (default: kyr_demo.wav beside the program)
#include "KYR_Audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
const int kSampleRate = 48000;
const int kBlock = 512;
const double kPi = 3.14159265358979323846;

// Owns one context; the library reports failures through codes only.
struct Context
{
    kyrAudioContext handle = nullptr;
    kyrResult result = 0;
    Context()
    {
        kyrAudioContextConfiguration config;
        config.acc_Size = sizeof(config);
        config.acc_MaxNumSources = 1;
        config.acc_SampleRate = kSampleRate;
        config.acc_BufferLength = kBlock;
        result = kyrAudio_CreateContext(&handle, &config);
    }
    ~Context()
    {
        if (handle) kyrAudio_DestroyContext(handle);
    }
};

// Aligned block from the library's allocator.
struct Block
{
    float* data;
    Block() : data(kyrAudio_AllocSamples(kBlock)) {}
    ~Block() { kyrAudio_FreeSamples(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// Deterministic white noise in -1..1.
struct Noise
{
    uint32_t state = 0x1234567u;
    float next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
};

// The moving test signal: a bright tone with harmonics, gated into half-second notes, plus a
// little noise, so both level and timing cues are easy to hear.
float testSignal(long n, Noise& noise)
{
    const double t = static_cast<double>(n) / kSampleRate;
    const double notes[] = {220.0, 277.18, 329.63, 440.0};
    const double f = notes[static_cast<long>(t * 2.0) % 4];
    double tone = 0.0;
    for (int h = 1; h <= 6; ++h)
        tone += std::sin(2.0 * kPi * f * h * t) / h;
    const double phase = std::fmod(t * 2.0, 1.0);
    const double envelope = phase < 0.02 ? phase / 0.02 : std::exp(-3.0 * (phase - 0.02));
    return static_cast<float>(0.3 * tone * envelope + 0.05 * noise.next());
}

bool writeWav(const std::string& path, const std::vector<int16_t>& interleaved)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * sizeof(int16_t));
    auto u32 = [&](uint32_t v)
    {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::fwrite(b, 1, 4, f);
    };
    auto u16 = [&](uint16_t v)
    {
        const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        std::fwrite(b, 1, 2, f);
    };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1); // PCM
    u16(2);
    u32(kSampleRate);
    u32(kSampleRate * 4);
    u16(4);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(dataBytes);
    for (int16_t s : interleaved)
        u16(static_cast<uint16_t>(s));
    return std::fclose(f) == 0;
}

int16_t toPcm(float x)
{
    const float scaled = std::round(x * 32767.0f);
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<int16_t>(scaled);
}

std::string defaultOutput(const char* argv0)
{
    const std::string self(argv0);
    const size_t slash = self.find_last_of('/');
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "kyr_demo.wav";
}

// Renders the circling source; false on any library error.
bool renderMovingSource(const std::string& path)
{
    Context ctx;
    if (ctx.result != 0)
    {
        std::fprintf(stderr, "kyrAudio_CreateContext failed: %d\n", ctx.result);
        return false;
    }
    const kyrAudioBoxRoomParameters room = {
        sizeof(kyrAudioBoxRoomParameters), 0.6f, 0.6f, 0.4f, 0.3f, 0.6f, 0.6f, 7.0f, 3.0f, 9.0f};
    if (kyrAudio_SetSimpleBoxRoomParameters(ctx.handle, &room) != 0 ||
        kyrAudio_Enable(ctx.handle, kyrAudioEnable_SimpleRoomModeling, 1) != 0 ||
        kyrAudio_Enable(ctx.handle, kyrAudioEnable_LateReverberation, 1) != 0 ||
        kyrAudio_SetAudioSourceAttenuationMode(ctx.handle, 0, kyrAudioSourceAttenuationMode_InverseSquare,
                                               1.0f) != 0 ||
        kyrAudio_SetAudioSourceRange(ctx.handle, 0, 0.5f, 40.0f) != 0)
    {
        std::fprintf(stderr, "setting up the room and the source failed\n");
        return false;
    }

    const double seconds = 12.0, radius = 2.0, turnSeconds = 6.0;
    const long blocks = static_cast<long>(seconds * kSampleRate / kBlock);
    Block src, left, right;
    Noise noise;
    std::vector<float> out;
    out.reserve(static_cast<size_t>(blocks) * kBlock * 2);
    float peak = 0.0f;
    for (long b = 0; b < blocks; ++b)
    {
        // Clockwise seen from above, starting straight ahead (public frame: -z ahead, +x right).
        const double angle = 2.0 * kPi * (b * kBlock) / (turnSeconds * kSampleRate);
        const float x = static_cast<float>(radius * std::sin(angle));
        const float z = static_cast<float>(-radius * std::cos(angle));
        const float y = static_cast<float>(0.5 * std::sin(angle * 0.5));
        for (int i = 0; i < kBlock; ++i)
            src.data[i] = testSignal(b * kBlock + i, noise);
        uint32_t status = 0, reverbStatus = 0;
        // The source feeds the shared reverb's send; the mix adds the reverb to the block.
        if (kyrAudio_SetAudioSourcePos(ctx.handle, 0, x, y, z) != 0 ||
            kyrAudio_SpatializeMonoSourceLR(ctx.handle, 0, 0, &status, left.data, right.data, src.data) !=
                0 ||
            kyrAudio_MixInSharedReverbLR(ctx.handle, 0, &reverbStatus, left.data, right.data) != 0)
        {
            std::fprintf(stderr, "rendering block %ld failed\n", b);
            return false;
        }
        for (int i = 0; i < kBlock; ++i)
        {
            peak = std::max(peak, std::max(std::fabs(left.data[i]), std::fabs(right.data[i])));
            out.push_back(left.data[i]);
            out.push_back(right.data[i]);
        }
    }
    int64_t calls = 0;
    double micros = 0.0;
    kyrAudio_GetPerformanceCounter(ctx.handle, kyrAudioPerformanceCounter_Spatialization, &calls, &micros);
    // One make-up gain for the whole file brings its peak to -3 dB.
    const float gain = peak > 0.0f ? 0.7071f / peak : 1.0f;
    std::vector<int16_t> pcm;
    pcm.reserve(out.size());
    for (float v : out)
        pcm.push_back(toPcm(v * gain));
    if (!writeWav(path, pcm))
    {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("wrote %s: %.1f s of 16-bit stereo at %d Hz, rendered peak %.4f, make-up gain %+.1f dB\n",
                path.c_str(), seconds, kSampleRate, peak, 20.0 * std::log10(gain));
    if (peak == 0.0f) std::printf("  warning: the rendered output is silent\n");
    std::printf("  source circling at %.1f m, one turn every %.0f s, box room 7 x 3 x 9 m with early "
                "reflections; the shared reverb mixed in once per block\n",
                radius, turnSeconds);
    std::printf("  %lld renders, %.1f us each, %.3f ms per second of audio\n", static_cast<long long>(calls),
                calls ? micros / calls : 0.0, micros / 1000.0 / seconds);
    kyrAudio_GetPerformanceCounter(ctx.handle, kyrAudioPerformanceCounter_SharedReverb, &calls, &micros);
    std::printf("  %lld shared-reverb mixes, %.1f us each, %.3f ms per second of audio\n",
                static_cast<long long>(calls), calls ? micros / calls : 0.0, micros / 1000.0 / seconds);
    return true;
}

// Interaural differences of a still source at one direction, measured on the direct path:
// level right over left in dB, and the lag of the left ear behind the right at the peak of
// their cross-correlation, in microseconds (both positive for a source on the right).
bool measureDirection(double azimuthDegrees, double& ildDb, double& itdMicros)
{
    Context ctx;
    if (ctx.result != 0) return false;
    const double a = azimuthDegrees * kPi / 180.0; // clockwise from ahead
    if (kyrAudio_SetAudioSourcePos(ctx.handle, 0, static_cast<float>(2.0 * std::sin(a)), 0.0f,
                                   static_cast<float>(-2.0 * std::cos(a))) != 0)
        return false;
    Block src, left, right;
    Noise noise;
    const int blocks = 6, measured = 4;
    std::vector<float> l, r;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < kBlock; ++i)
            src.data[i] = noise.next();
        uint32_t status = 0;
        if (kyrAudio_SpatializeMonoSourceLR(ctx.handle, 0, 0, &status, left.data, right.data, src.data) != 0)
            return false;
        if (b < blocks - measured) continue;
        l.insert(l.end(), left.data, left.data + kBlock);
        r.insert(r.end(), right.data, right.data + kBlock);
    }
    double el = 0.0, er = 0.0;
    for (size_t i = 0; i < l.size(); ++i)
    {
        el += double(l[i]) * l[i];
        er += double(r[i]) * r[i];
    }
    ildDb = 10.0 * std::log10(er / el);
    const int maxLag = kSampleRate / 1000; // 1 ms
    double best = -1e300;
    int bestLag = 0;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double c = 0.0;
        for (size_t i = maxLag; i + maxLag < l.size(); ++i)
            c += double(l[i]) * r[i + lag];
        if (c > best)
        {
            best = c;
            bestLag = lag;
        }
    }
    itdMicros = -bestLag * 1e6 / kSampleRate;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    int major = 0, minor = 0, patch = 0;
    const char* version = kyrAudio_GetVersion(&major, &minor, &patch);
    std::printf("VeltraSpatializer %s (%d.%d.%d)\n", version, major, minor, patch);
    const std::string path = argc > 1 ? argv[1] : defaultOutput(argv[0]);
    if (!renderMovingSource(path)) return 1;

    std::printf(
        "interaural differences of a still source at 2 m (azimuth clockwise from ahead), direct path, "
        "white noise:\n");
    std::printf("  azimuth   ILD (R/L)   ITD (L after R)\n");
    for (double azimuth : {0.0, 30.0, 60.0, 90.0, 135.0, 180.0, 270.0})
    {
        double ild = 0.0, itd = 0.0;
        if (!measureDirection(azimuth, ild, itd))
        {
            std::fprintf(stderr, "measuring %.0f degrees failed\n", azimuth);
            return 1;
        }
        std::printf("  %5.0f deg  %+7.2f dB  %+7.0f us\n", azimuth, ild, itd);
    }
    return 0;
}
