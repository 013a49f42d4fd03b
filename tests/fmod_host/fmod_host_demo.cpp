// Demo driver: plays FMOD's part with the built plug-in. A noise burst train circles the listener
// at 2 m through a "Veltra Spatializer" (early reflections of the start-up room), and the stereo
// bus then passes a "Veltra Spatial Reverb" with "Reverb" on, as FMOD would run the graph; the
// result goes to a 16-bit stereo WAV file.
//   fmod_host_demo <plug-in.so> [output.wav]
#include "fmod_host.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
const int kRate = 48000;
const unsigned kBlock = 512;
const double kSeconds = 10.0;

bool writeWav(const std::string& path, const std::vector<float>& stereo)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t bytes = uint32_t(stereo.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    for (float s : stereo)
    {
        const float c = std::fmax(-1.0f, std::fmin(1.0f, s));
        u16(uint16_t(int16_t(std::lrint(c * 32767.0f))));
    }
    return std::fclose(f) == 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <plug-in.so> [output.wav]\n", argv[0]);
        return 2;
    }
    const std::string out = argc > 2 ? argv[2] : "fmod_demo.wav";
    fmodhost::Host host(argv[1]);
    if (!host.loaded())
    {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], host.loadError().c_str());
        return 1;
    }
    host.sampleRate = kRate;
    host.blockSize = kBlock;
    FMOD_RESULT r = FMOD_OK;
    auto sound = host.create("Veltra Spatializer", &r);
    auto reverb = host.create("Veltra Spatial Reverb");
    if (r != FMOD_OK)
    {
        std::fprintf(stderr, "spatializer create failed: %d\n", int(r));
        return 1;
    }
    const bool reverbOn = reverb->setBool(1, true) == FMOD_OK; // "Reverb"

    const unsigned blocks = unsigned(kSeconds * kRate / kBlock);
    std::vector<float> wav;
    wav.reserve(size_t(blocks) * kBlock * 2);
    fmodhost::Block in(1, kBlock), bus(2, kBlock), mixed(2, kBlock);
    uint32_t noise = 12345u;
    int reverbBlocks = 0;
    for (unsigned b = 0; b < blocks; ++b)
    {
        const double t = double(b) * kBlock / kRate;
        const double a = 2.0 * M_PI * t / 6.0; // one turn in six seconds
        sound->set3D(0, {float(2.0 * std::sin(a)), 0.0f, float(2.0 * std::cos(a))});
        for (unsigned i = 0; i < kBlock; ++i)
        {
            noise = noise * 1664525u + 1013904223u;
            const double ti = t + double(i) / kRate;
            const double env = std::fmod(ti, 0.5) < 0.15 ? 0.5 : 0.0; // bursts of 150 ms, twice a second
            in.data()[i] = float(env * (double(int32_t(noise >> 8) - (1 << 23)) / double(1 << 23)));
        }
        if (!sound->process(in, bus).performed) bus.fill(0.0f);
        // The reverb runs last on the bus; a DSP that declines leaves the bus as it is.
        const auto pass = reverb->process(bus, mixed);
        const fmodhost::Block& result = pass.performed && pass.perform == FMOD_OK ? mixed : bus;
        reverbBlocks += pass.performed && pass.perform == FMOD_OK ? 1 : 0;
        wav.insert(wav.end(), result.data(), result.data() + result.size());
    }
    sound->release();
    reverb->release();
    if (!writeWav(out, wav))
    {
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return 1;
    }
    for (const std::string& f : host.faults())
        std::fprintf(stderr, "host fault: %s\n", f.c_str());
    std::printf(
        "FMOD host demo: %.0f s of a sound circling at 2 m, reverb %s (%d of %u blocks mixed), written "
        "to %s\n",
        kSeconds, reverbOn ? "on" : "unavailable", reverbBlocks, blocks, out.c_str());
    return host.faults().empty() ? 0 : 1;
}
