// Ambisonic convolution filter against a plain time-domain reference: a sound field made of plane
// waves, encoded with the closed-form real spherical harmonics (ACN, SN3D, no Condon-Shortley sign)
// written here, must decode to the sum of each wave's signal convolved with the data set's SH HRTFs
// weighted by the harmonics of the direction the wave is heard from. A rotation M (engine frame,
// row-major) turns a wave from direction d into one heard from M^T d.
#include "KYRAudio_ConvolutionFilterAmbisonic.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HRTFManager.h"
#include "support/sh_reference.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{
using KyrHQ::ConvolutionFilterAmbisonic;

const double kPi = 3.14159265358979323846;
// ACN channel carried by each FuMa channel (W X Y Z R S T U V).
const int kFuMaToAcn[9] = {0, 3, 1, 2, 6, 7, 5, 8, 4};

using Vec = kyrtest::Dir; // engine frame: x right, y up, z forward
using kyrtest::axisAngle;
using kyrtest::randomDirection;
using kyrtest::randomRotation;
using kyrtest::Rot;

// Closed-form real SH of degrees 0..2 of an engine-frame unit direction, in the ambisonic frame
// (x forward, y left, z up).
void sphericalHarmonics(const Vec& e, double* Y)
{
    kyrtest::sphericalHarmonicsOrder2({e.z, -e.x, e.y}, Y);
}

// Encoder gains of a plane wave from d for the filter's input channels.
std::vector<double> encode(const Vec& d, KyrHQ_AmbisonicFormat format, int channels)
{
    double Y[9];
    sphericalHarmonics(d, Y);
    std::vector<double> g(channels);
    for (int c = 0; c < channels; ++c)
        g[c] =
            format == KyrHQ_AmbisonicFormat_FuMa ? Y[kFuMaToAcn[c]] * (c == 0 ? std::sqrt(0.5) : 1.0) : Y[c];
    return g;
}

// A data set that carries only what the filter reads: rate, order and the SH HRTF blocks.
struct SyntheticSet
{
    std::vector<float> sh;
    HRTFDataSet set;
    int channels = 0; // SH channels of the set
    int taps = 0;     // taps per SH block

    SyntheticSet(const SyntheticSet&) = delete; // the record points into sh
    SyntheticSet& operator=(const SyntheticSet&) = delete;

    SyntheticSet(int sampleRate, int order, bool withData, unsigned seed)
    {
        std::memset(&set, 0, sizeof(set));
        set.Header.SampleRate = static_cast<uint32_t>(sampleRate);
        set.Header.AmbisonicOrder = static_cast<uint32_t>(order);
        channels = (order + 1) * (order + 1);
        taps = static_cast<int>(static_cast<float>(sampleRate) / 48000.0f * 256.0f);
        if (!withData) return;
        // Decaying noise with a distinct level per ear and channel, so a wrong stride, channel or
        // ear shows up at once.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        sh.resize(static_cast<size_t>(2 * channels * taps));
        for (int e = 0; e < 2; ++e)
            for (int c = 0; c < channels; ++c)
                for (int t = 0; t < taps; ++t)
                    sh[(e * channels + c) * taps + t] =
                        u(rng) * std::exp(-t / 40.0f) * (1.0f + 0.3f * static_cast<float>(c + 5 * e)) * 0.1f;
        set.HRTFSphericalHarmonicData = sh.data();
    }
};

// The SH HRTF of ear e and ACN channel k of any data set, read in the layout of the data set
// file (ear, channel, tap; (order + 1)^2 channels of rate / 48000 * 256 taps), as the filter
// must convolve it: at most 256 taps, zero where the set has none.
struct SHView
{
    const float* sh;
    int channels;
    int taps;

    explicit SHView(const HRTFDataSet& set)
        : sh(set.HRTFSphericalHarmonicData),
          channels(static_cast<int>((set.Header.AmbisonicOrder + 1) * (set.Header.AmbisonicOrder + 1))),
          taps(static_cast<int>(static_cast<float>(set.Header.SampleRate) / 48000.0f * 256.0f))
    {
    }
    double tap(int e, int k, int t) const
    {
        if (sh == nullptr || k >= channels || t >= taps || t >= 256) return 0.0;
        return sh[(e * channels + k) * taps + t];
    }
};

struct Wave
{
    Vec direction;
    std::vector<float> signal;
};

std::vector<Wave> someWaves(std::mt19937& rng, int count, int frames)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Wave> waves;
    for (int p = 0; p < count; ++p)
    {
        Wave w{randomDirection(rng), std::vector<float>(frames)};
        for (float& s : w.signal)
            s = u(rng);
        waves.push_back(w);
    }
    return waves;
}

// Interleaved filter input of the field.
std::vector<float> encodeField(const std::vector<Wave>& waves, KyrHQ_AmbisonicFormat format, int channels,
                               int frames)
{
    std::vector<float> in(static_cast<size_t>(frames * channels), 0.0f);
    for (const Wave& w : waves)
    {
        const std::vector<double> g = encode(w.direction, format, channels);
        for (int n = 0; n < frames; ++n)
            for (int c = 0; c < channels; ++c)
                in[n * channels + c] += static_cast<float>(g[c] * w.signal[n]);
    }
    return in;
}

// Reference decode: block b is rendered with rotations[b], which applies to the whole history the
// block's output depends on.
void referenceDecode(const HRTFDataSet& set, int order, const std::vector<Wave>& waves,
                     const std::vector<Rot>& rotations, int blockLength, int frames, std::vector<double>* out)
{
    const int channels = (order + 1) * (order + 1);
    const SHView data(set);
    for (int e = 0; e < 2; ++e)
    {
        out[e].assign(frames, 0.0);
        for (const Wave& w : waves)
            for (int k = 0; k < channels; ++k)
            {
                // Convolution of this wave with the SH HRTF of channel k.
                std::vector<double> conv(frames, 0.0);
                for (int n = 0; n < frames; ++n)
                {
                    double v = 0.0;
                    for (int t = 0; t < 256 && t <= n; ++t)
                        v += data.tap(e, k, t) * w.signal[n - t];
                    conv[n] = v;
                }
                for (int n = 0; n < frames; ++n)
                {
                    double Y[9];
                    sphericalHarmonics(rotations[n / blockLength].transposedApply(w.direction), Y);
                    out[e][n] += Y[k] * conv[n];
                }
            }
    }
}

// Renders the field block by block, pushing the block's rotation first.
void render(ConvolutionFilterAmbisonic& filter, const HRTFDataSet& set, const std::vector<float>& in,
            int channels, const std::vector<Rot>& rotations, int blockLength, int frames,
            std::vector<float>* out)
{
    out[0].assign(frames, 0.0f);
    out[1].assign(frames, 0.0f);
    for (int start = 0; start < frames; start += blockLength)
    {
        filter.setRotation(set, rotations[start / blockLength].toFloat());
        filter.process(in.data() + start * channels, channels, 0, out[0].data() + start,
                       out[1].data() + start, blockLength);
    }
}

double peak(const std::vector<double>& v)
{
    double p = 0.0;
    for (double x : v)
        p = std::max(p, std::fabs(x));
    return p;
}

double worstDifference(const std::vector<float>& a, const std::vector<double>& b)
{
    double w = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        w = std::max(w, std::fabs(a[i] - b[i]));
    return w;
}

using kyrtest::energy;
} // namespace

namespace
{
// No headphone correction: the filter's output is the SH decode alone.
struct FilterFixture
{
    KyrHQ::HeadphoneConfig headphone;

    std::unique_ptr<ConvolutionFilterAmbisonic> make(int blockLength, KyrHQ_AmbisonicFormat format, int order,
                                                     const HRTFDataSet& set)
    {
        std::unique_ptr<ConvolutionFilterAmbisonic> f(
            new ConvolutionFilterAmbisonic(blockLength, 32768, format, order, set, headphone));
        f->reset();
        return f;
    }
};

struct DecodeCase
{
    const char* name;
    int order;
    KyrHQ_AmbisonicFormat format;
    int blockLength;
    int setRate;  // sample rate of the data set (its SH block length follows from it)
    int setOrder; // order of the data set
    bool setHasData;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string decodeCaseName(const testing::TestParamInfo<DecodeCase>& info)
{
    return info.param.name;
}

class AmbisonicDecode : public testing::TestWithParam<DecodeCase>, protected FilterFixture
{
};
} // namespace

// A field of three plane waves under a new random rotation at every block matches the reference.
// Covers both routes (first order direct, second order through Euler angles), both formats, block
// lengths below, at and above the 256-tap SH HRTFs, and data sets whose SH blocks are shorter
// than 256 taps, of lower order than the filter, or missing.
TEST_P(AmbisonicDecode, MatchesTimeDomainReferenceUnderChangingRotation)
{
    const DecodeCase& p = GetParam();
    const int channels = (p.order + 1) * (p.order + 1);
    const int blocks = 5;
    const int frames = blocks * p.blockLength;
    SyntheticSet data(p.setRate, p.setOrder, p.setHasData, 11u + static_cast<unsigned>(p.order));
    std::mt19937 rng(2024);
    const std::vector<Wave> waves = someWaves(rng, 3, frames);
    std::vector<Rot> rotations;
    for (int b = 0; b < blocks; ++b)
        rotations.push_back(b == 0 ? axisAngle({0, 1, 0}, 0.0) : randomRotation(rng));

    std::vector<double> expected[2];
    referenceDecode(data.set, p.order, waves, rotations, p.blockLength, frames, expected);
    std::unique_ptr<ConvolutionFilterAmbisonic> filter = make(p.blockLength, p.format, p.order, data.set);
    std::vector<float> out[2];
    render(*filter, data.set, encodeField(waves, p.format, channels, frames), channels, rotations,
           p.blockLength, frames, out);

    for (int e = 0; e < 2; ++e)
    {
        if (!p.setHasData)
        {
            for (float v : out[e])
                ASSERT_EQ(v, 0.0f);
            continue;
        }
        const double scale = peak(expected[e]);
        ASSERT_GT(scale, 0.1);
        EXPECT_LT(worstDifference(out[e], expected[e]), 2e-5 * scale + 1e-6) << "ear " << e;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmbisonicDecode,
    testing::Values(DecodeCase{"Order1AmbiX512", 1, KyrHQ_AmbisonicFormat_AmbiX, 512, 48000, 1, true},
                    DecodeCase{"Order1FuMa512", 1, KyrHQ_AmbisonicFormat_FuMa, 512, 48000, 1, true},
                    DecodeCase{"Order2AmbiX512", 2, KyrHQ_AmbisonicFormat_AmbiX, 512, 48000, 2, true},
                    DecodeCase{"Order2FuMa512", 2, KyrHQ_AmbisonicFormat_FuMa, 512, 48000, 2, true},
                    DecodeCase{"Order1AmbiX128", 1, KyrHQ_AmbisonicFormat_AmbiX, 128, 48000, 1, true},
                    DecodeCase{"Order2FuMa256", 2, KyrHQ_AmbisonicFormat_FuMa, 256, 48000, 2, true},
                    DecodeCase{"Order2AmbiX480", 2, KyrHQ_AmbisonicFormat_AmbiX, 480, 48000, 2, true},
                    DecodeCase{"Order1FuMa1024", 1, KyrHQ_AmbisonicFormat_FuMa, 1024, 48000, 3, true},
                    DecodeCase{"Order2From16000HzSet", 2, KyrHQ_AmbisonicFormat_AmbiX, 512, 16000, 8, true},
                    DecodeCase{"Order1From44100HzSet", 1, KyrHQ_AmbisonicFormat_FuMa, 480, 44100, 2, true},
                    DecodeCase{"Order2FromOrder1Set", 2, KyrHQ_AmbisonicFormat_FuMa, 512, 48000, 1, true},
                    DecodeCase{"Order2WithoutSHData", 2, KyrHQ_AmbisonicFormat_AmbiX, 512, 48000, 2, false}),
    decodeCaseName);

class AmbisonicFilter : public testing::Test, protected FilterFixture
{
};

// The same field given in FuMa and in AmbiX decodes to the same output.
TEST_F(AmbisonicFilter, FuMaAndAmbiXOfTheSameFieldAgree)
{
    const int blockLength = 512, blocks = 4, frames = blocks * blockLength;
    for (int order : {1, 2})
    {
        const int channels = (order + 1) * (order + 1);
        SyntheticSet data(48000, 2, true, 5u);
        std::mt19937 rng(77);
        const std::vector<Wave> waves = someWaves(rng, 4, frames);
        std::vector<Rot> rotations;
        for (int b = 0; b < blocks; ++b)
            rotations.push_back(randomRotation(rng));
        std::vector<float> outFuMa[2], outAmbiX[2];
        std::unique_ptr<ConvolutionFilterAmbisonic> fuma =
            make(blockLength, KyrHQ_AmbisonicFormat_FuMa, order, data.set);
        std::unique_ptr<ConvolutionFilterAmbisonic> ambix =
            make(blockLength, KyrHQ_AmbisonicFormat_AmbiX, order, data.set);
        render(*fuma, data.set, encodeField(waves, KyrHQ_AmbisonicFormat_FuMa, channels, frames), channels,
               rotations, blockLength, frames, outFuMa);
        render(*ambix, data.set, encodeField(waves, KyrHQ_AmbisonicFormat_AmbiX, channels, frames), channels,
               rotations, blockLength, frames, outAmbiX);
        for (int e = 0; e < 2; ++e)
        {
            double scale = 0.0, worst = 0.0;
            for (int n = 0; n < frames; ++n)
            {
                scale = std::max(scale, std::fabs(static_cast<double>(outAmbiX[e][n])));
                worst = std::max(worst, std::fabs(static_cast<double>(outAmbiX[e][n]) - outFuMa[e][n]));
            }
            ASSERT_GT(scale, 0.1);
            EXPECT_LT(worst, 2e-5 * scale) << "order " << order << " ear " << e;
        }
    }
}

// SH HRTFs of an idealised head: each ear hears the harmonics of its own side, so a wave from the
// left is louder in the left ear; turning the listener to face the wave evens the ears out.
TEST_F(AmbisonicFilter, PlaneWaveFromTheLeftIsLouderInTheLeftEar)
{
    const Vec left{-1, 0, 0}, right{1, 0, 0};
    for (int order : {1, 2})
    {
        const int channels = (order + 1) * (order + 1);
        SyntheticSet data(48000, order, true, 1u);
        for (int e = 0; e < 2; ++e)
        {
            double Y[9];
            sphericalHarmonics(e == 0 ? left : right, Y);
            for (int k = 0; k < channels; ++k)
                for (int t = 0; t < data.taps; ++t)
                    data.sh[(e * channels + k) * data.taps + t] =
                        static_cast<float>(Y[k] * (t == 0 ? 0.5 : 0.25 * std::exp(-t / 8.0)));
        }
        const int blockLength = 512, frames = 4 * blockLength;
        std::mt19937 rng(3);
        std::vector<Wave> waves = someWaves(rng, 1, frames);
        waves[0].direction = left;
        for (KyrHQ_AmbisonicFormat format : {KyrHQ_AmbisonicFormat_FuMa, KyrHQ_AmbisonicFormat_AmbiX})
        {
            const std::vector<float> in = encodeField(waves, format, channels, frames);
            std::vector<float> out[2];
            // Facing forward.
            std::unique_ptr<ConvolutionFilterAmbisonic> f = make(blockLength, format, order, data.set);
            render(*f, data.set, in, channels, std::vector<Rot>(4, axisAngle({0, 1, 0}, 0.0)), blockLength,
                   frames, out);
            EXPECT_GT(energy(out[0]), 4.0 * energy(out[1])) << "order " << order;
            // M^T (-x) = +z: the wave is now heard from the front.
            const Rot facing = axisAngle({0, 1, 0}, -kPi / 2);
            const Vec heard = facing.transposedApply(left);
            ASSERT_NEAR(heard.z, 1.0, 1e-12);
            f = make(blockLength, format, order, data.set);
            render(*f, data.set, in, channels, std::vector<Rot>(4, facing), blockLength, frames, out);
            EXPECT_NEAR(energy(out[0]) / energy(out[1]), 1.0, 1e-3) << "order " << order;
        }
    }
}

// Before the first rotation the filter is silent; after a reset it is silent again until the next
// rotation, and then renders from cleared history.
TEST_F(AmbisonicFilter, SilentUntilTheFirstRotationAndAfterReset)
{
    const int blockLength = 256, order = 2, channels = 9, frames = 2 * blockLength;
    SyntheticSet data(48000, 2, true, 9u);
    std::mt19937 rng(1);
    const std::vector<Wave> waves = someWaves(rng, 2, frames);
    const std::vector<float> in = encodeField(waves, KyrHQ_AmbisonicFormat_AmbiX, channels, frames);
    std::unique_ptr<ConvolutionFilterAmbisonic> f =
        make(blockLength, KyrHQ_AmbisonicFormat_AmbiX, order, data.set);
    std::vector<float> l(blockLength, 1.0f), r(blockLength, 1.0f);
    f->process(in.data(), channels, 0, l.data(), r.data(), blockLength);
    for (int n = 0; n < blockLength; ++n)
        ASSERT_TRUE(l[n] == 0.0f && r[n] == 0.0f);

    const std::vector<Rot> rotations(2, axisAngle({0, 1, 0}, 0.0));
    std::vector<float> first[2], again[2];
    render(*f, data.set, in, channels, rotations, blockLength, frames, first);
    f->reset();
    f->process(in.data(), channels, 0, l.data(), r.data(), blockLength);
    for (int n = 0; n < blockLength; ++n)
        ASSERT_TRUE(l[n] == 0.0f && r[n] == 0.0f);
    render(*f, data.set, in, channels, rotations, blockLength, frames, again);
    for (int e = 0; e < 2; ++e)
        for (int n = 0; n < frames; ++n)
            ASSERT_EQ(first[e][n], again[e][n]);
}

// The SH HRTFs are transformed once per data set: the same SH pointer keeps the loaded spectra
// even when the values behind it changed, another set is loaded at the next rotation.
TEST_F(AmbisonicFilter, ReloadsSHHRTFsOnlyWhenTheDataSetChanges)
{
    const int blockLength = 512, order = 1, channels = 4, frames = 2 * blockLength;
    SyntheticSet a(48000, 1, true, 21u), b(48000, 1, true, 22u);
    std::mt19937 rng(5);
    const std::vector<Wave> waves = someWaves(rng, 2, frames);
    const std::vector<float> in = encodeField(waves, KyrHQ_AmbisonicFormat_AmbiX, channels, frames);
    const std::vector<Rot> rotations(2, randomRotation(rng));
    std::vector<double> expectA[2], expectB[2];
    referenceDecode(a.set, order, waves, rotations, blockLength, frames, expectA);
    referenceDecode(b.set, order, waves, rotations, blockLength, frames, expectB);

    std::unique_ptr<ConvolutionFilterAmbisonic> f =
        make(blockLength, KyrHQ_AmbisonicFormat_AmbiX, order, a.set);
    const std::vector<float> original = a.sh;
    for (float& v : a.sh)
        v = -v;
    std::vector<float> out[2];
    render(*f, a.set, in, channels, rotations, blockLength, frames, out);
    std::copy(original.begin(), original.end(), a.sh.begin());
    for (int e = 0; e < 2; ++e)
        EXPECT_LT(worstDifference(out[e], expectA[e]), 2e-5 * peak(expectA[e]));

    f->reset();
    render(*f, b.set, in, channels, rotations, blockLength, frames, out);
    for (int e = 0; e < 2; ++e)
        EXPECT_LT(worstDifference(out[e], expectB[e]), 2e-5 * peak(expectB[e]));
}

// With a blend length set, a new rotation still cross-fades inside the block: the old rotation's
// output fades out over the blend length while the new one fades in.
TEST_F(AmbisonicFilter, CrossFadesBetweenRotationsWhenABlendLengthIsSet)
{
    const int blockLength = 512, order = 2, channels = 9, frames = 2 * blockLength, blend = 64;
    SyntheticSet data(48000, 2, true, 31u);
    std::mt19937 rng(8);
    const std::vector<Wave> waves = someWaves(rng, 2, frames);
    const std::vector<float> in = encodeField(waves, KyrHQ_AmbisonicFormat_AmbiX, channels, frames);
    const Rot r0 = randomRotation(rng), r1 = randomRotation(rng);
    std::vector<double> oldOut[2], newOut[2];
    referenceDecode(data.set, order, waves, {r0, r0}, blockLength, frames, oldOut);
    referenceDecode(data.set, order, waves, {r0, r1}, blockLength, frames, newOut);

    std::unique_ptr<ConvolutionFilterAmbisonic> f =
        make(blockLength, KyrHQ_AmbisonicFormat_AmbiX, order, data.set);
    f->setBlendLength(blend);
    std::vector<float> out[2];
    render(*f, data.set, in, channels, {r0, r1}, blockLength, frames, out);
    for (int e = 0; e < 2; ++e)
    {
        const double scale = peak(newOut[e]);
        double worst = 0.0;
        for (int n = 0; n < frames; ++n)
        {
            double expected = newOut[e][n];
            const int k = n - blockLength;
            if (k >= 0 && k < blend)
            {
                const double g = (k + 1) / static_cast<double>(blend);
                expected = oldOut[e][n] * (1.0 - g) + newOut[e][n] * g;
            }
            worst = std::max(worst, std::fabs(out[e][n] - expected));
        }
        EXPECT_LT(worst, 2e-5 * scale) << "ear " << e;
    }
}

// Blocks shorter or longer than the filter was built for stay inside the caller's buffers (the
// sanitizer build checks the accesses) and produce finite output.
TEST_F(AmbisonicFilter, OtherBlockLengthsStayInsideTheirBuffers)
{
    const int blockLength = 480, order = 2, channels = 9;
    SyntheticSet data(48000, 2, true, 41u);
    std::unique_ptr<ConvolutionFilterAmbisonic> f =
        make(blockLength, KyrHQ_AmbisonicFormat_FuMa, order, data.set);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int length : {480, 100, 1, 960, 481, 479, 4096, 480})
    {
        std::unique_ptr<float[]> in(new float[static_cast<size_t>(length * channels)]);
        for (int i = 0; i < length * channels; ++i)
            in[i] = u(rng);
        std::unique_ptr<float[]> l(new float[length]), r(new float[length]);
        f->setRotation(data.set, randomRotation(rng).toFloat());
        f->process(in.get(), channels, 0, l.get(), r.get(), length);
        for (int n = 0; n < length; ++n)
            ASSERT_TRUE(std::isfinite(l[n]) && std::isfinite(r[n])) << length;
    }
}

namespace
{
// Keeps every posted rotation pending, as a filter without the one-pass take-over would: each
// block then runs a fade-out pass with the old spectra and a take-over pass.
class TwoPassFilter : public ConvolutionFilterAmbisonic
{
public:
    using ConvolutionFilterAmbisonic::ConvolutionFilterAmbisonic;
    KyrHQ_RESULT setRotation(const HRTFDataSet& data, const KYR::Matrix3<float>& mtrx) override
    {
        const KyrHQ_RESULT result = ConvolutionFilterAmbisonic::setRotation(data, mtrx);
        hasTarget = true;
        return result;
    }
};
} // namespace

// Taking a rotation over in one pass gives exactly the output of the fade-out and take-over passes,
// with and without a headphone correction.
TEST_F(AmbisonicFilter, OnePassTakeOverIsBitIdenticalToTwoPasses)
{
    const int blockLength = 480, blocks = 6, frames = blocks * blockLength;
    std::vector<float> correction(512);
    for (int t = 0; t < 512; ++t)
        correction[t] =
            static_cast<float>((t == 0 ? 1.0 : 0.0) + 0.2 * std::exp(-t / 30.0) * std::cos(0.3 * t));
    for (int run = 0; run < 4; ++run)
    {
        const int order = 1 + run % 2;
        if (run == 2)
        {
            ASSERT_EQ(headphone.setIR(correction.data(), 512, 48000, 48000), KyrHQ_SUCCESS);
        }
        const int channels = (order + 1) * (order + 1);
        SyntheticSet data(48000, 2, true, 51u);
        std::mt19937 rng(static_cast<unsigned>(60 + order));
        const std::vector<Wave> waves = someWaves(rng, 3, frames);
        std::vector<Rot> rotations;
        for (int b = 0; b < blocks; ++b)
            rotations.push_back(randomRotation(rng));
        const std::vector<float> in = encodeField(waves, KyrHQ_AmbisonicFormat_FuMa, channels, frames);
        std::unique_ptr<ConvolutionFilterAmbisonic> onePass =
            make(blockLength, KyrHQ_AmbisonicFormat_FuMa, order, data.set);
        TwoPassFilter twoPass(blockLength, 32768, KyrHQ_AmbisonicFormat_FuMa, order, data.set, headphone);
        twoPass.reset();
        headphone.prepare(onePass->fftBlockSizeLong());
        std::vector<float> a[2], b[2];
        render(*onePass, data.set, in, channels, rotations, blockLength, frames, a);
        render(twoPass, data.set, in, channels, rotations, blockLength, frames, b);
        for (int e = 0; e < 2; ++e)
            for (int n = 0; n < frames; ++n)
                ASSERT_EQ(a[e][n], b[e][n]) << "run " << run << " ear " << e << " frame " << n;
    }
}

// The built-in sets (the 16000 Hz one holds 85-tap SH blocks of an order-8 set) decode as their
// own layout says.
TEST_F(AmbisonicFilter, BuiltInDataSetsDecodeInTheirOwnLayout)
{
    for (int rate : {16000, 48000})
    {
        KyrHQ::HRTFManager manager;
        ASSERT_EQ(manager.init(rate), KyrHQ_SUCCESS);
        const HRTFDataSet& set = manager.currentDataSet();
        for (int order : {1, 2})
        {
            const int channels = (order + 1) * (order + 1), blockLength = 512, frames = 2 * blockLength;
            std::unique_ptr<ConvolutionFilterAmbisonic> f =
                make(blockLength, KyrHQ_AmbisonicFormat_AmbiX, order, set);
            std::mt19937 rng(6);
            const std::vector<Wave> waves = someWaves(rng, 2, frames);
            const std::vector<Rot> rotations = {randomRotation(rng), randomRotation(rng)};
            std::vector<double> expected[2];
            referenceDecode(set, order, waves, rotations, blockLength, frames, expected);
            std::vector<float> out[2];
            render(*f, set, encodeField(waves, KyrHQ_AmbisonicFormat_AmbiX, channels, frames), channels,
                   rotations, blockLength, frames, out);
            for (int e = 0; e < 2; ++e)
                EXPECT_LE(worstDifference(out[e], expected[e]), 2e-5 * peak(expected[e]) + 1e-7)
                    << rate << " Hz, order " << order << ", ear " << e;
        }
    }
}
