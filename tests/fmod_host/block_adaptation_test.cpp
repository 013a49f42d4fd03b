// FMOD blocks of other lengths than the start-up block: each pair of FMOD block and start-up block
// runs in a process of its own (one start-up per process), and the effects must render what a
// matched block renders, after the stated latency, and feed the shared reverb with every frame.
#include "spatializer_fixture.h"

#include <numeric>

namespace
{
constexpr int kReverbParam = 1;

struct Pair
{
    unsigned fmod, startup;
};

std::string pairName(const testing::TestParamInfo<Pair>& info)
{
    return std::to_string(info.param.fmod) + "_on_" + std::to_string(info.param.startup);
}

// The latency the README states: none when FMOD's block is a whole number of start-up blocks,
// else the start-up block less the greatest common divisor of the two.
unsigned statedLatency(const Pair& p)
{
    return p.fmod % p.startup == 0 ? 0 : p.startup - std::gcd(p.fmod, p.startup);
}

class BlockLengths : public SpatializerHost, public testing::WithParamInterface<Pair>
{
protected:
    void SetUp() override
    {
        SpatializerHost::SetUp();
        auto init = host.function<int32_t (*)(int, int)>("QEL_FMOD_Initialize");
        ASSERT_NE(init, nullptr);
        ASSERT_EQ(init(48000, int(GetParam().startup)), 0);
    }

    // Runs `dsp` over `x` (`channels` interleaved) in FMOD blocks of `block` frames; the stereo
    // output of every frame.
    std::vector<float> stream(fmodhost::Dsp& dsp, const std::vector<float>& x, int channels, unsigned block)
    {
        const unsigned frames = unsigned(x.size() / unsigned(channels));
        std::vector<float> y;
        host.blockSize = block;
        for (unsigned at = 0; at < frames; at += block)
        {
            const unsigned n = std::min(block, frames - at);
            fmodhost::Block in(channels, n), out(2, n);
            std::copy(x.begin() + long(at) * channels, x.begin() + long(at + n) * channels, in.data());
            const auto pass = dsp.process(in, out);
            EXPECT_EQ(pass.perform, FMOD_OK);
            y.insert(y.end(), out.data(), out.data() + out.size());
        }
        return y;
    }

    // Signal-to-noise ratio in dB of `got`, delayed by `latency` frames, against `want`.
    static double snr(const std::vector<float>& want, const std::vector<float>& got, unsigned latency)
    {
        double s = 0, e = 0;
        for (size_t i = 0; i + 2 * latency < got.size() && i < want.size(); ++i)
        {
            const double d = double(got[i + 2 * latency]) - want[i];
            s += double(want[i]) * want[i];
            e += d * d;
        }
        return e > 0 ? 10 * std::log10(s / e) : 300.0;
    }

    static std::vector<float> sine(unsigned frames, int channels, const float* gains)
    {
        std::vector<float> x(size_t(frames) * unsigned(channels));
        for (unsigned i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                x[size_t(i) * unsigned(channels) + unsigned(c)] =
                    gains[c] * 0.5f * float(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
        return x;
    }
};

const Pair kPairs[] = {{32, 512},   {96, 512},   {256, 512}, {441, 512},  {480, 512},
                       {512, 1024}, {512, 512},  {768, 512}, {1024, 512}, {1024, 256},
                       {1000, 256}, {2048, 512}, {1020, 256}};
} // namespace

// A 1 kHz sine straight ahead, reflections off, against the same sine in start-up blocks.
TEST_P(BlockLengths, SpatializerRendersWhatTheStartUpBlockRenders)
{
    const Pair p = GetParam();
    auto ref = spatializer(), dsp = spatializer();
    for (auto* d : {ref.get(), dsp.get()})
    {
        d->setBool(kSpatializerReflections, false);
        d->set3D(0, {0, 0, 2});
    }
    const float one = 1.0f;
    const auto x = sine(16 * std::max(p.fmod, p.startup) + 2 * p.startup, 1, &one);
    const auto want = stream(*ref, x, 1, p.startup);
    const auto got = stream(*dsp, x, 1, p.fmod);
    ASSERT_GT(maxAbs(want), 0.0f);
    EXPECT_TRUE(allFinite(got));
    EXPECT_GE(snr(want, got, statedLatency(p)), 60.0);
    // Nothing comes out before the latency has passed.
    EXPECT_EQ(maxAbs(std::vector<float>(got.begin(), got.begin() + 2 * statedLatency(p))), 0.0f);
    ref->release();
    dsp->release();
}

TEST_P(BlockLengths, AmbisonicsRendersWhatTheStartUpBlockRenders)
{
    const Pair p = GetParam();
    auto ref = host.create("Veltra Ambisonics"), dsp = host.create("Veltra Ambisonics");
    // A plane wave from the left in six channels: W, Y, Z, X sit in channels 0, 1, 4, 5.
    const float gains[6] = {1.0f, 1.0f, 0.3f, -0.3f, 0.0f, 0.0f};
    const auto x = sine(16 * std::max(p.fmod, p.startup) + 2 * p.startup, 6, gains);
    const auto want = stream(*ref, x, 6, p.startup);
    const auto got = stream(*dsp, x, 6, p.fmod);
    ASSERT_GT(maxAbs(want), 0.0f);
    EXPECT_GE(snr(want, got, statedLatency(p)), 60.0);
    ref->release();
    dsp->release();
}

// The last block of a sound may be shorter; it is heard, and the tail after it drains as usual.
TEST_P(BlockLengths, ShortLastBlockIsHeardAndTheTailDrains)
{
    const Pair p = GetParam();
    auto dsp = spatializer();
    dsp->set3D(0, {1, 0, 1});
    host.blockSize = p.fmod;
    std::vector<float> heard;
    for (unsigned n : {p.fmod, p.fmod, p.fmod / 2 + 1})
    {
        const auto y = run(*dsp, mono(noise(n, n)));
        heard.insert(heard.end(), y.begin(), y.end());
    }
    FMOD_RESULT q = FMOD_OK;
    int idle = 0;
    for (; idle < 400 && q == FMOD_OK; ++idle)
    {
        const auto y = run(*dsp, mono(std::vector<float>(p.fmod, 1.0e6f)), true, &q);
        heard.insert(heard.end(), y.begin(), y.end());
    }
    EXPECT_EQ(q, FMOD_ERR_DSP_DONTPROCESS) << "still draining after " << idle << " idle blocks";
    EXPECT_TRUE(allFinite(heard));
    EXPECT_GT(maxAbs(heard), 0.0f);
    EXPECT_LT(maxAbs(heard), 10.0f);
    EXPECT_EQ(usedInstances(), 0);
    dsp->release();
}

INSTANTIATE_TEST_SUITE_P(Pairs, BlockLengths, testing::ValuesIn(kPairs), pairName);

class ReverbBlockLengths : public BlockLengths
{
protected:
    // Energy the spatial reverb adds to the bus over two seconds, from 0.25 s of noise at 2 m
    // played by a fresh sound in FMOD blocks of `block` frames.
    double reverbEnergy(fmodhost::Dsp& reverb, unsigned block)
    {
        auto sound = spatializer();
        sound->setBool(kSpatializerReflections, false);
        sound->set3D(0, {0, 0, 2});
        host.blockSize = block;
        const unsigned total = 96000, loud = 12000;
        const auto x = noise(loud, 5);
        double e = 0;
        for (unsigned at = 0; at < total; at += block)
        {
            fmodhost::Block in(1, block), bus(2, block), out(2, block);
            for (unsigned i = 0; i < block; ++i)
                in.at(i, 0) = at + i < loud ? x[at + i] : 0.0f;
            EXPECT_EQ(sound->process(in, bus).perform, FMOD_OK);
            EXPECT_EQ(reverb.process(bus, out).perform, FMOD_OK);
            for (size_t i = 0; i < out.size(); ++i)
            {
                const double added = double(out.data()[i]) - bus.data()[i];
                e += added * added;
            }
        }
        sound->release();
        return e;
    }
};

TEST_P(ReverbBlockLengths, EveryFrameReachesTheSharedReverb)
{
    const Pair p = GetParam();
    auto reverb = host.create("Veltra Spatial Reverb");
    ASSERT_EQ(reverb->setBool(kReverbParam, true), FMOD_OK);
    // Let the reverb's response build, then a run in start-up blocks for the reference.
    reverbEnergy(*reverb, p.startup);
    const double want = reverbEnergy(*reverb, p.startup);
    const double got = reverbEnergy(*reverb, p.fmod);
    ASSERT_GT(want, 0.0);
    EXPECT_NEAR(10 * std::log10(got / want), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ReverbBlockLengths, testing::ValuesIn(kPairs), pairName);
