// Ambisonic coefficient generator, encoder, decoder gains and stream. References are written
// here: the closed-form real spherical harmonics of degrees 0..2 (ACN, SN3D, no Condon-Shortley
// sign), the polyhedra from the golden ratio, and the apparent direction of a decoded plane wave
// read from the ears' energies.
#include "AmbiCoefGenerator.h"
#include "KYRAudio_Ambisonics.h"
#include "KYRAudio_ConvolutionFilter.h"
#include "support/hrtf_effect_rig.h"
#include "support/sh_reference.h"
#include "support/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using KYR_ZUB::AmbiCoefGenerator;
using KyrHQ::AmbisonicStream;
using Vec = KYR::Vector3<float>;

const double kPi = 3.14159265358979323846;
// Indexed by FuMa channel (W X Y Z R S T U V), giving the ACN channel with the same harmonic: FuMa
// channel 1 is X, which ACN keeps at 3.
const int kFuMaToAcn[9] = {0, 3, 1, 2, 6, 7, 5, 8, 4};
const KyrHQ_AmbisonicFormat kFormats[2] = {KyrHQ_AmbisonicFormat_AmbiX, KyrHQ_AmbisonicFormat_FuMa};

std::string formatName(KyrHQ_AmbisonicFormat f)
{
    return f == KyrHQ_AmbisonicFormat_FuMa ? "FuMa" : "AmbiX";
}

// Closed-form gains of an engine-frame unit direction (x right, y up, z forward) in the given
// channel layout; FuMa W carries 1/sqrt(2) when encoding, sqrt(2) when decoding.
std::vector<double> closedForm(const kyrtest::Dir& e, KyrHQ_AmbisonicFormat format, int channels,
                               double fumaW)
{
    // All nine harmonics are evaluated whatever the order, and the first channels of the chosen
    // layout are kept, so channels must not exceed 9.
    double Y[9];
    // The engine's left, (-1, 0, 0), becomes (0, 1, 0) here.
    kyrtest::sphericalHarmonicsOrder2({e.z, -e.x, e.y}, Y); // ambisonic frame: forward, left, up
    std::vector<double> g(channels);
    // The FuMa weight touches channel 0 alone, and AmbiX ignores fumaW altogether.
    for (int c = 0; c < channels; ++c)
        g[c] = format == KyrHQ_AmbisonicFormat_FuMa ? Y[kFuMaToAcn[c]] * (c == 0 ? fumaW : 1.0) : Y[c];
    return g;
}

// ---------------------------------------------------------------------------------------------
// Coefficient generator

TEST(AmbiCoefGenerator, ModeNumbersAndNormalisationOfOrderTwo)
{
    // ACN index i equals n * n + n + m: degree 2 with m = -1 gives 4 + 2 - 1 = 5.
    const int n[9] = {0, 1, 1, 1, 2, 2, 2, 2, 2};
    const int m[9] = {0, -1, 0, 1, -2, -1, 0, 1, 2};
    AmbiCoefGenerator gen;
    gen.init(2);
    ASSERT_EQ(gen.getNumberOfHarmonics(), 9);
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ(gen.getModeNumberN(i), n[i]) << i;
        EXPECT_EQ(gen.getModeNumberM(i), m[i]) << i;
    }
    // The normalisation shows in the gains at a direction where each harmonic's Legendre part
    // is known: on the horizon ahead (theta 0), P_2^2(0) = 3 and P_2^0(0) = -1/2.
    gen.setThetaPhi(0.0f, 0.0f);
    // The last gain is the Legendre value 3 times the SN3D factor sqrt(2 * 0! / 4!) = 0.288675,
    // which makes 0.8660254. Harmonics with negative m carry a sine of the azimuth and vanish
    // straight ahead.
    const float ahead[9] = {1, 0, 0, 1, 0, 0, -0.5f, 0, 0.8660254f};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(gen.getSphericalHarmonic(i), ahead[i], 1e-7) << i;
    // Straight up: only the m = 0 harmonics remain, each 1.
    gen.setThetaPhi(0.9f, 1.5707964f);
    // At the pole the azimuth of 0.9 must not matter, since harmonics with m other than 0 carry a
    // power of the elevation's cosine. That cosine is only nearly zero in float, hence the
    // tolerance.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(gen.getSphericalHarmonic(i), m[i] == 0 ? 1.0f : 0.0f, 1e-6) << i;
}

TEST(AmbiCoefGenerator, LegendreAndFactorialValues)
{
    struct Case
    {
        int n, m;
        double x, expected;
    };
    // The negative order follows from the positive one by (-1)^m (n - m)! / (n + m)!: for n = 1, m
    // = 1 and x = 0.6 that is -1 * 1 / 2 * 0.8 = -0.4.
    const Case cases[] = {
        {0, 0, 0.3, 1.0},
        {1, 2, 0.4, 0.0},                       // n < |m|
        {2, 2, 0.0, 3.0},                       // 3 (1 - x^2)
        {2, 2, 0.5, 3.0 * 0.75},                //
        {1, 0, 0.7, 0.7},                       // x
        {1, 1, 0.6, 0.8},                       // sqrt(1 - x^2), no Condon-Shortley sign
        {1, -1, 0.6, -0.4},                     // -sqrt(1 - x^2) / 2
        {2, 0, 0.5, 0.5 * (3 * 0.25 - 1)},      // (3x^2 - 1) / 2
        {2, 1, 0.5, 3 * 0.5 * std::sqrt(0.75)}, // 3 x sqrt(1 - x^2)
        {3, 0, 0.5, 0.5 * (5 * 0.125 - 3 * 0.5)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(AmbiCoefGenerator::calcAssociatedLegendre(c.n, c.m, c.x), c.expected, 1e-12)
            << c.n << " " << c.m << " " << c.x;

    const int64_t factorials[] = {1, 1, 2, 6, 24, 120};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(AmbiCoefGenerator::factorial(k), factorials[k]);
    // A negative argument gives the empty product, 1.
    EXPECT_EQ(AmbiCoefGenerator::factorial(-3), 1);
    // 20! is the largest factorial that fits a signed 64-bit integer, so it marks the top of the
    // usable range.
    EXPECT_EQ(AmbiCoefGenerator::factorial(20), 2432902008176640000LL);
    // Each step goes down by two: 9 * 7 * 5 * 3 * 1 = 945 and 6 * 4 * 2 = 48. Both -1 and 0 end
    // the product at 1, which the recurrences for small orders need.
    const int64_t doubles[][2] = {{-1, 1}, {0, 1}, {1, 1}, {3, 3}, {5, 15}, {6, 48}, {9, 945}};
    for (const auto& d : doubles)
        EXPECT_EQ(AmbiCoefGenerator::doubleFactorial(d[0]), d[1]) << d[0];
}

TEST(AmbiCoefGenerator, GainsAreTheRealHarmonicsOfTheDirection)
{
    AmbiCoefGenerator gen;
    // Order 0 has a single harmonic, equal to 1 in every direction, so the angles set here must
    // leave no trace in it.
    gen.init(0);
    gen.setThetaPhi(1.3f, -0.4f);
    ASSERT_EQ(gen.getNumberOfHarmonics(), 1);
    EXPECT_FLOAT_EQ(gen.getSphericalHarmonic(0), 1.0f);

    gen.init(2); // re-initialising releases the first arrays
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> azimuth(-kPi, kPi), elevation(-kPi / 2, kPi / 2);
    // The fixed angles cover straight ahead, both poles with an azimuth that should drop out, and
    // exact left.
    std::vector<std::array<double, 2>> angles = {{0, 0}, {0.7, kPi / 2}, {-2.0, -kPi / 2}, {kPi / 2, 0}};
    for (int i = 0; i < 40; ++i)
        angles.push_back({azimuth(rng), elevation(rng)});
    for (const auto& a : angles)
    {
        // The reference is computed from these rounded angles, not from the double ones, so the
        // rounding of the input does not count as an error of the generator.
        const float theta = static_cast<float>(a[0]), phi = static_cast<float>(a[1]);
        gen.setThetaPhi(theta, phi);
        // theta counter-clockwise from forward towards the left, phi the elevation.
        const double ce = std::cos(static_cast<double>(phi));
        // ce is the length of the horizontal part. With theta = pi / 2 and phi = 0 the direction
        // is (0, 1, 0), left in the ambisonic frame.
        double Y[9];
        kyrtest::sphericalHarmonicsOrder2({ce * std::cos(static_cast<double>(theta)),
                                           ce * std::sin(static_cast<double>(theta)),
                                           std::sin(static_cast<double>(phi))},
                                          Y);
        for (int c = 0; c < 9; ++c)
            EXPECT_NEAR(gen.getSphericalHarmonic(c), Y[c], 2e-6)
                << "channel " << c << " at " << a[0] << ", " << a[1];
    }
    gen.destroy();
    gen.destroy(); // a second release is harmless; so is the destructor's
}

// ---------------------------------------------------------------------------------------------
// Encoder and decoder gains

TEST(AmbisonicEncoder, MonoToAmbisonicMatchesTheClosedFormInThePublicFrame)
{
    std::mt19937 rng(11);
    // The five fixed directions are forward, left, up, right and backward in the public frame,
    // where each first-order channel is either 0 or at full magnitude.
    std::vector<kyrtest::Dir> directions = {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
    for (int i = 0; i < 20; ++i)
        directions.push_back(kyrtest::randomDirection(rng));
    // Samples of different sign and size show that every output frame is its own input sample
    // times the gains.
    const float input[3] = {1.0f, -0.5f, 0.25f};
    for (int order = 1; order <= 2; ++order)
        for (KyrHQ_AmbisonicFormat format : kFormats)
            for (const kyrtest::Dir& p : directions)
            {
                const int channels = (order + 1) * (order + 1);
                // An unnormalised public-frame direction (z backward): the engine frame negates z.
                const Vec position(static_cast<float>(3 * p.x), static_cast<float>(3 * p.y),
                                   static_cast<float>(3 * p.z));
                // Filled with 99 so that any channel the encoder leaves unwritten fails.
                std::vector<float> out(3 * channels, 99.0f);
                AmbisonicStream::monoToAmbisonic(input, position, format, order, out.data(), 3);
                // The position passed in has length 3 while the reference uses the unit direction,
                // so the test also requires that distance does not change the gains.
                const std::vector<double> g = closedForm({p.x, p.y, -p.z}, format, channels, std::sqrt(0.5));
                // Output is interleaved by frame: sample s of channel c sits at s * channels + c.
                for (int s = 0; s < 3; ++s)
                    for (int c = 0; c < channels; ++c)
                        EXPECT_NEAR(out[s * channels + c], input[s] * g[c], 2e-6)
                            << formatName(format) << " order " << order << " channel " << c << " from ("
                            << p.x << ", " << p.y << ", " << p.z << ")";
            }
}

TEST(AmbisonicEncoder, ZeroDirectionEncodesTheOmnidirectionalChannelAlone)
{
    for (int order = 1; order <= 2; ++order)
        for (KyrHQ_AmbisonicFormat format : kFormats)
        {
            const int channels = (order + 1) * (order + 1);
            const float input[2] = {2.0f, -1.0f};
            std::vector<float> out(2 * channels, 99.0f);
            // A zero vector has no direction to normalise. The expected result is W at its usual
            // weight and exact zeros elsewhere, which also rules out NaN.
            AmbisonicStream::monoToAmbisonic(input, Vec(0, 0, 0), format, order, out.data(), 2);
            // The FuMa weight on W applies here too, so an input of 2 gives 1.4142 in FuMa and 2
            // in AmbiX.
            const float w = format == KyrHQ_AmbisonicFormat_FuMa ? 0.70710677f : 1.0f;
            for (int s = 0; s < 2; ++s)
            {
                EXPECT_FLOAT_EQ(out[s * channels], input[s] * w) << formatName(format) << " order " << order;
                for (int c = 1; c < channels; ++c)
                    EXPECT_EQ(out[s * channels + c], 0.0f)
                        << formatName(format) << " order " << order << " c " << c;
            }
        }
}

TEST(AmbisonicDecoderGains, SpeakerDirectionsGiveTheClosedFormWithFuMaWRestored)
{
    AmbiCoefGenerator gen;
    // One generator of order 2 serves every call below, including those that ask for only four
    // channels.
    gen.init(2);
    // The Part's forward point, written out.
    float g[9];
    KyrHQ::calculateAmbisonicGains(Vec(0, 0, 1), KyrHQ_AmbisonicFormat_AmbiX, 9, &gen, g);
    // Straight ahead, the first-order gain falls on ACN channel 3, the forward axis.
    const float ambix[9] = {1, 0, 0, 1, 0, 0, -0.5f, 0, 0.8660254f};
    for (int c = 0; c < 9; ++c)
        EXPECT_NEAR(g[c], ambix[c], 1e-6) << c;
    KyrHQ::calculateAmbisonicGains(Vec(0, 0, 1), KyrHQ_AmbisonicFormat_FuMa, 9, &gen, g);
    // The same values in FuMa order: forward moves to channel 1, -0.5 stays at 4 and 0.8660254
    // moves from 8 to 7. W is sqrt(2) because it has to undo the encoder's 1/sqrt(2).
    const float fuma[9] = {1.4142135f, 1, 0, 0, -0.5f, 0, 0, 0.8660254f, 0};
    for (int c = 0; c < 9; ++c)
        EXPECT_NEAR(g[c], fuma[c], 1e-6) << c;

    std::mt19937 rng(5);
    for (int i = 0; i < 30; ++i)
    {
        const kyrtest::Dir d = kyrtest::randomDirection(rng);
        for (KyrHQ_AmbisonicFormat format : kFormats)
            for (int channels : {4, 9})
            {
                float gains[9] = {0};
                KyrHQ::calculateAmbisonicGains(
                    Vec(static_cast<float>(d.x), static_cast<float>(d.y), static_cast<float>(d.z)), format,
                    channels, &gen, gains);
                // Encoding weight times decoding weight is 1/sqrt(2) * sqrt(2) = 1, so W leaves a
                // FuMa round trip at the AmbiX level.
                const std::vector<double> ref = closedForm(d, format, channels, std::sqrt(2.0));
                for (int c = 0; c < channels; ++c)
                    EXPECT_NEAR(gains[c], ref[c], 1e-5) << formatName(format) << " channel " << c;
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Speaker layouts

// Points of a polyhedron: cyclic permutations of (0, +-a, +-b), and optionally (+-1, +-1, +-1).
std::vector<kyrtest::Dir> goldenPoints(double a, double b, bool cube)
{
    // Four sign pairs times three cyclic positions give 12 points, and the cube corners bring them
    // to 20.
    std::vector<kyrtest::Dir> pts;
    for (double s1 : {-1.0, 1.0})
        for (double s2 : {-1.0, 1.0})
        {
            pts.push_back({0, s1 * a, s2 * b});
            pts.push_back({s1 * a, s2 * b, 0});
            pts.push_back({s2 * b, 0, s1 * a});
        }
    // The corners go in after the other twelve points; cubePoints depends on that order.
    if (cube)
        for (double x : {-1.0, 1.0})
            for (double y : {-1.0, 1.0})
                for (double z : {-1.0, 1.0})
                    pts.push_back({x, y, z});
    // Scales every point to unit length. For a = phi and b = 1 / phi the squares sum to 3, the
    // same as for a cube corner, so the dodecahedron's two groups share one radius before scaling.
    for (kyrtest::Dir& p : pts)
    {
        const double n = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        p = {p.x / n, p.y / n, p.z / n};
    }
    return pts;
}

std::vector<kyrtest::Dir> cubePoints()
{
    const std::vector<kyrtest::Dir> all = goldenPoints(1.0, 1.0, true);
    // The corners are the last eight points, so the first twelve are dropped and their values a =
    // b = 1 do not matter.
    return std::vector<kyrtest::Dir>(all.end() - 8, all.end());
}

TEST(AmbisonicLayouts, CountsUnitPointsAndPolyhedraFromTheGoldenRatio)
{
    const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
    const std::vector<kyrtest::Dir> octahedron = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                                  {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    struct Case
    {
        int count;
        std::vector<kyrtest::Dir> reference; // empty: no closed form, unit length only
        double tolerance;
    };
    // The index is the layout's number in the layout table. A tolerance of 0 demands exact
    // coordinates, and the last entry has no reference points, so only its count and its unit
    // lengths are tested.
    const Case cases[6] = {
        {1, {{0, 0, 1}}, 0},
        {6, octahedron, 0},
        {8, cubePoints(), 1e-7},
        {12, goldenPoints(1.0, phi, false), 1e-7},
        {20, goldenPoints(phi, 1.0 / phi, true), 1e-7},
        {20, {}, 0},
    };
    for (int layout = 0; layout < 6; ++layout)
    {
        const AmbisonicStream::SpeakerLayout& l = AmbisonicStream::layouts[layout];
        // Stops the test on a wrong count. Together with the matching below, equal counts make the
        // pairing of points and references one to one.
        ASSERT_EQ(l.count, cases[layout].count) << layout;
        // Marks references already taken, so two speakers at the same place cannot both match one
        // vertex.
        std::vector<bool> matched(cases[layout].reference.size(), false);
        for (int i = 0; i < l.count; ++i)
        {
            const Vec p = l.getSpeakerPosition(i);
            EXPECT_NEAR(p.length(), 1.0f, 2e-6) << "layout " << layout << " point " << i;
            if (cases[layout].reference.empty()) continue;
            bool found = false;
            // The table's order is free: each point takes the first unused reference within the
            // tolerance on all three axes.
            for (size_t r = 0; r < matched.size() && !found; ++r)
            {
                const kyrtest::Dir& q = cases[layout].reference[r];
                if (!matched[r] && std::fabs(p.x - q.x) <= cases[layout].tolerance &&
                    std::fabs(p.y - q.y) <= cases[layout].tolerance &&
                    std::fabs(p.z - q.z) <= cases[layout].tolerance)
                    matched[r] = found = true;
            }
            EXPECT_TRUE(found) << "layout " << layout << " point " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stream

// A stream on an engine context with the built-in 48000 Hz set.
struct StreamRig
{
    // Declared before the stream so that it is destroyed after it; the stream is built on this
    // rig's context.
    kyrtest::Rig rig;
    std::unique_ptr<AmbisonicStream> stream;

    StreamRig(int order, KyrHQ_AmbisonicFormat format, int block = 512) : rig(block, false)
    {
        stream.reset(new AmbisonicStream(rig.context.get(), block, order, format));
    }

    // Blocks of a plane wave of noise from the engine-frame direction d (field frame), encoded
    // with the closed form.
    std::vector<float> planeWave(const kyrtest::Dir& d, int frames, uint32_t seed = 99) const
    {
        // Each frame is one noise sample times the fixed gains of the direction, which is what a
        // plane wave looks like in the field. The FuMa weight is the encoding one, 1/sqrt(2).
        const int channels = stream->channelCount();
        const std::vector<double> g = closedForm(d, format(), channels, std::sqrt(0.5));
        // The seed has a default, so repeated calls yield the same noise and renders from
        // different settings can be compared.
        const std::vector<float> mono = kyrtest::noise(static_cast<size_t>(frames), seed, kyrtest::kRigLevel);
        std::vector<float> field(static_cast<size_t>(frames) * channels);
        for (int s = 0; s < frames; ++s)
            for (int c = 0; c < channels; ++c)
                field[static_cast<size_t>(s) * channels + c] = static_cast<float>(mono[s] * g[c]);
        return field;
    }

    KyrHQ_AmbisonicFormat format() const { return mFormat; }
    // The encoding layout planeWave uses. The constructor leaves it at AmbiX, and makeRig sets it
    // to the stream's format after construction.
    KyrHQ_AmbisonicFormat mFormat = KyrHQ_AmbisonicFormat_AmbiX;

    kyrtest::Stereo decode(const std::vector<float>& field, int block = 512)
    {
        const int channels = stream->channelCount();
        const size_t frames = field.size() / channels;
        kyrtest::Stereo out;
        out.left.assign(frames, 0.0f);
        out.right.assign(frames, 0.0f);
        // Only whole blocks are rendered, and frames left over stay at zero: 1000 frames give one
        // block of 512 and 488 zeros.
        for (size_t pos = 0; pos + block <= frames; pos += block)
            stream->process(&field[pos * channels], &out.left[pos], &out.right[pos], block);
        return out;
    }
};

// Use this rather than the constructor when planeWave is needed: it makes the rig encode in the
// format the stream decodes.
std::unique_ptr<StreamRig> makeRig(int order, KyrHQ_AmbisonicFormat format, int block = 512)
{
    std::unique_ptr<StreamRig> r(new StreamRig(order, format, block));
    r->mFormat = format;
    return r;
}

// Energy ratio by which the ear on a wave's side must be louder: first-order speaker decodings
// spread a lateral wave over most speakers, so the margin is moderate.
const double kLouder = 1.4;

// Left-to-right energy ratio of a render, skipping the first block.
double leftOverRight(const kyrtest::Stereo& out, size_t from = 512)
{
    // The floor keeps a silent right ear from dividing by zero. The first block is skipped because
    // the filters are still filling their histories there.
    return kyrtest::energy(out.left, from) / std::max(kyrtest::energy(out.right, from), 1e-30);
}

// The decodings that can place a wave to one side. The mono layout gives both ears the same signal
// and the front-only one has a single speaker ahead, so neither is listed.
const int kSpeakerLayouts[] = {kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics,
                               kyrAudioAmbisonicSpeakerLayout_Octahedron,
                               kyrAudioAmbisonicSpeakerLayout_Cube,
                               kyrAudioAmbisonicSpeakerLayout_Icosahedron,
                               kyrAudioAmbisonicSpeakerLayout_Dodecahedron,
                               kyrAudioAmbisonicSpeakerLayout_20PointElectron};

TEST(AmbisonicStream, NewStreamSettingsOrientationAndSpeakerPositions)
{
    auto r = makeRig(1, KyrHQ_AmbisonicFormat_AmbiX);
    AmbisonicStream& s = *r->stream;
    EXPECT_EQ(s.speakerLayout(), kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics);
    // The spherical-harmonic route filters the channels directly and has no speakers to count.
    EXPECT_EQ(s.speakerCount(), 0);
    Vec forward, up;
    s.getOrientation(&forward, &up);
    EXPECT_EQ(forward, Vec(0, 0, 1));
    EXPECT_EQ(up, Vec(0, 1, 0));

    const int counts[] = {1, 6, 8, 12, 20, 20};
    for (int layout = 0; layout < 6; ++layout)
    {
        // The numbers 0 to 5 index the layout table. The orientation is still the default one, so
        // the positions must equal the table's exactly.
        s.setSpeakerLayout(static_cast<kyrAudioAmbisonicSpeakerLayout>(layout));
        EXPECT_EQ(s.speakerCount(), counts[layout]);
        for (int i = 0; i < counts[layout]; ++i)
            EXPECT_EQ(s.getSpeakerPosition(i), AmbisonicStream::layouts[layout].getSpeakerPosition(i));
    }
    // Values outside 0 to 5 have no entry in the table and must report no speakers rather than
    // read past either end of it.
    for (int layout : {-2, -1, -3, 6, 7, -8})
    {
        s.setSpeakerLayout(static_cast<kyrAudioAmbisonicSpeakerLayout>(layout));
        EXPECT_EQ(s.speakerCount(), 0) << layout;
    }

    // Forward to the right: the front speaker turns with it. Unnormalised rows stay as given.
    s.setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout_FrontOnly);
    // A speaker position is its table point taken along the field's right, up and forward rows, so
    // the front point (0, 0, 1) lands on the forward row itself.
    s.setOrientation(Vec(1, 0, 0), Vec(0, 1, 0));
    EXPECT_EQ(s.getSpeakerPosition(0), Vec(1, 0, 0));
    // Lengths are kept on purpose in this check: forward of length 2 and up of length 3 come back
    // unchanged, and the right row grows to their product, 6.
    s.setOrientation(Vec(0, 0, 2), Vec(0, 3, 0));
    s.getOrientation(&forward, &up);
    EXPECT_EQ(forward, Vec(0, 0, 2));
    EXPECT_EQ(up, Vec(0, 3, 0));
    s.setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout_Octahedron);
    EXPECT_EQ(s.getSpeakerPosition(0), Vec(6, 0, 0)); // right = up x forward = (6, 0, 0)
}

TEST(AmbisonicStream, EffectRotationRowsAndProjection)
{
    kyrtest::Rig rig(512, false);
    KyrHQ::HRTFEffect effect(true);
    effect.init(rig.context.get(), KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int i = 0; i < 10; ++i)
    {
        // The two vectors are in general neither of unit length nor perpendicular, so the checks
        // below show that both are stored untouched and only the right row is derived.
        const Vec f(u(rng), u(rng), u(rng)), up(u(rng), u(rng), u(rng));
        effect.setAmbisonicRotation(f, up);
        const KYR::Matrix3f& m = effect.mAmbisonicRotationMatrix;
        EXPECT_EQ(m.row(2), f);
        EXPECT_EQ(m.row(1), up);
        // The right row is perpendicular to both and follows the right-hand rule up x forward.
        const Vec right = m.row(0);
        // Perpendicularity alone would also accept the opposite vector; the x component checked
        // next settles the sign.
        EXPECT_NEAR(right.dot(f), 0.0f, 1e-4f);
        EXPECT_NEAR(right.dot(up), 0.0f, 1e-4f);
        EXPECT_NEAR(right.x, up.y * f.z - up.z * f.y, 1e-5f);
        Vec f2, up2;
        effect.getAmbisonicRotation(&f2, &up2);
        EXPECT_EQ(f2, f);
        EXPECT_EQ(up2, up);
    }
    effect.setAmbisonicRotation(Vec(0, 0, 1), Vec(0, 1, 0));
    // With the default axes, up x forward is (0, 1, 0) x (0, 0, 1) = (1, 0, 0).
    EXPECT_EQ(effect.mAmbisonicRotationMatrix.row(0), Vec(1, 0, 0));

    std::vector<float> zeros(KyrHQ::HRTFEffect::COEFFICIENT_COUNT, 0.0f), ones(zeros.size(), 1.0f);
    EXPECT_EQ(effect.calculateSphericalHarmonicProjection(zeros.data()), 0.0f);
    // Writes the stored coefficients directly, so that the projection is tested without any source
    // or filter behind it.
    for (int i = 0; i < KyrHQ::HRTFEffect::COEFFICIENT_COUNT; ++i)
        effect.mCoefsCopy[i] = static_cast<float>(i);
    // The projection is 0.125 times the dot product of the two coefficient sets. The stored values
    // 0..80 add up to 3240, which gives 405.
    EXPECT_FLOAT_EQ(effect.calculateSphericalHarmonicProjection(ones.data()), 0.125f * 80.0f * 81.0f / 2.0f);
}

TEST(AmbisonicStream, MonoLayoutIsHalfOfW)
{
    for (int order = 1; order <= 2; ++order)
        for (KyrHQ_AmbisonicFormat format : kFormats)
        {
            auto r = makeRig(order, format);
            r->stream->setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout_Mono);
            const int channels = r->stream->channelCount();
            // Every channel carries noise, not W alone, so a leak from another channel into the
            // mono output would show.
            std::vector<float> field =
                kyrtest::noise(static_cast<size_t>(100) * channels, kyrtest::kRigSeed, kyrtest::kRigLevel);
            std::vector<float> left(100, 9.0f), right(100, 9.0f);
            // 100 frames is not a whole context block; this layout works sample by sample and
            // takes any length. FuMa gets no correction of W here, so both formats share the
            // factor 0.5.
            r->stream->process(field.data(), left.data(), right.data(), 100);
            for (int s = 0; s < 100; ++s)
            {
                EXPECT_EQ(left[s], 0.5f * field[static_cast<size_t>(s) * channels]);
                EXPECT_EQ(right[s], left[s]);
            }
        }
}

TEST(AmbisonicStream, FieldFromTheLeftIsLouderLeftInEveryDecoding)
{
    for (int order = 1; order <= 2; ++order)
        for (KyrHQ_AmbisonicFormat format : kFormats)
            for (int layout : kSpeakerLayouts)
            {
                auto r = makeRig(order, format);
                r->stream->setSpeakerLayout(static_cast<kyrAudioAmbisonicSpeakerLayout>(layout));
                const kyrtest::Stereo left = r->decode(r->planeWave({-1, 0, 0}, 4096));
                // Clears the filter histories, so the tail of the left wave cannot reach the
                // render of the right one.
                r->stream->reset();
                const kyrtest::Stereo right = r->decode(r->planeWave({1, 0, 0}, 4096));
                const std::string what = formatName(format) + " order " + std::to_string(order) + " layout " +
                                         std::to_string(layout);
                // The margin is applied symmetrically: above 1.4 for a wave from the left, below 1
                // / 1.4 = 0.714 for one from the right.
                EXPECT_GT(leftOverRight(left), kLouder) << what;
                EXPECT_LT(leftOverRight(right), 1.0 / kLouder) << what;
            }
}

TEST(AmbisonicStream, FrontOnlyFeedsWAtTheSameLevelForBothFormats)
{
    // W alone: 1 in AmbiX, 1/sqrt(2) in FuMa; the one speaker is fed 0.707 x 1 either way.
    std::vector<kyrtest::Stereo> outs;
    for (KyrHQ_AmbisonicFormat format : kFormats)
    {
        auto r = makeRig(1, format);
        r->stream->setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout_FrontOnly);
        const std::vector<float> mono = kyrtest::noise(2048, kyrtest::kRigSeed, kyrtest::kRigLevel);
        std::vector<float> field(2048 * 4, 0.0f);
        // The other three channels stay at zero. The FuMa W is written lower by 1/sqrt(2), and the
        // decoder's sqrt(2) has to bring it back to the AmbiX level.
        for (int s = 0; s < 2048; ++s)
            field[s * 4] = mono[s] * (format == KyrHQ_AmbisonicFormat_FuMa ? 0.70710677f : 1.0f);
        outs.push_back(r->decode(field));

        // Reference: one far-field mono effect ahead, fed 0.707 x W.
        kyrtest::Rig ref(512, false);
        KyrHQ::HRTFEffect speaker(true);
        speaker.init(ref.context.get(), KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None);
        // The reference source stands at distance 1, the near end of this range.
        speaker.setAttenuationRange(1.0f, 100.0f);
        speaker.mNFdist = 0.0f;
        std::vector<float> feed(mono.size());
        // The constant is 0.707 and not 1/sqrt(2), because the render is compared sample by sample
        // with what the stream feeds its speaker.
        for (size_t s = 0; s < mono.size(); ++s)
            feed[s] = mono[s] * 0.707f;
        const kyrtest::Stereo expected = kyrtest::render(speaker, feed, 512, Vec(0, 0, 1));
        // ASSERT stops at the first sample that differs, so a mismatch is not reported once for
        // every frame.
        for (size_t s = 0; s < feed.size(); ++s)
        {
            ASSERT_NEAR(outs.back().left[s], expected.left[s], 1e-5f) << formatName(format) << " " << s;
            ASSERT_NEAR(outs.back().right[s], expected.right[s], 1e-5f) << formatName(format) << " " << s;
        }
    }
}

// Speaker layouts: the sum over their speakers of a far-field mono effect at each point, fed the
// field decoded with the closed-form gains of the point, times 0.707 / sqrt(speaker count).
TEST(AmbisonicStream, SpeakerLayoutsSumTheirSpeakersFedAtTheRootOfTheirCount)
{
    const double c = 0.57735026;
    struct Layout
    {
        kyrAudioAmbisonicSpeakerLayout layout;
        std::vector<kyrtest::Dir> points;
    };
    const Layout layouts[] = {
        {kyrAudioAmbisonicSpeakerLayout_FrontOnly, {{0, 0, 1}}},
        {kyrAudioAmbisonicSpeakerLayout_Octahedron,
         {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}},
        {kyrAudioAmbisonicSpeakerLayout_Cube,
         {{c, c, c},
          {c, c, -c},
          {c, -c, c},
          {c, -c, -c},
          {-c, c, c},
          {-c, c, -c},
          {-c, -c, c},
          {-c, -c, -c}}},
    };
    const int frames = 2048;
    for (const Layout& l : layouts)
        for (int order = 1; order <= 2; ++order)
            for (KyrHQ_AmbisonicFormat format : kFormats)
            {
                const std::string what = formatName(format) + " order " + std::to_string(order) + " layout " +
                                         std::to_string(l.layout);
                auto r = makeRig(order, format);
                r->stream->setSpeakerLayout(l.layout);
                const int channels = r->stream->channelCount();
                // Every channel carries noise of its own.
                const std::vector<float> field = kyrtest::noise(
                    static_cast<size_t>(frames) * channels, kyrtest::kRigSeed + order, kyrtest::kRigLevel);
                const kyrtest::Stereo out = r->decode(field);

                kyrtest::Rig ref(512, false);
                std::vector<double> left(frames, 0.0), right(frames, 0.0);
                const double k = 0.707 / std::sqrt(static_cast<double>(l.points.size()));
                for (const kyrtest::Dir& p : l.points)
                {
                    const std::vector<double> g = closedForm(p, format, channels, std::sqrt(2.0));
                    std::vector<float> feed(frames);
                    for (int s = 0; s < frames; ++s)
                    {
                        double v = 0.0;
                        for (int ch = 0; ch < channels; ++ch)
                            v += g[ch] * field[static_cast<size_t>(s) * channels + ch];
                        feed[s] = static_cast<float>(v * k);
                    }
                    KyrHQ::HRTFEffect speaker(true);
                    speaker.init(ref.context.get(), KyrHQ::ConvolutionMode_Mono, 0,
                                 KyrHQ_AmbisonicFormat_None);
                    speaker.setAttenuationRange(1.0f, 100.0f);
                    speaker.mNFdist = 0.0f;
                    const kyrtest::Stereo one = kyrtest::render(
                        speaker, feed, 512,
                        Vec(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)));
                    for (int s = 0; s < frames; ++s)
                    {
                        left[s] += one.left[s];
                        right[s] += one.right[s];
                    }
                }
                double peak = 0.0;
                for (int s = 0; s < frames; ++s)
                {
                    ASSERT_NEAR(out.left[s], left[s], 2e-5) << what << " " << s;
                    ASSERT_NEAR(out.right[s], right[s], 2e-5) << what << " " << s;
                    peak = std::max(peak, std::fabs(left[s]));
                }
                EXPECT_GT(peak, 0.01) << what;
            }
}

TEST(AmbisonicStream, TurningTheFieldMovesItsSources)
{
    // A wave from the field's front; the field's front turned to the left of the listener.
    for (int order = 1; order <= 2; ++order)
        for (int layout :
             {kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics, kyrAudioAmbisonicSpeakerLayout_Cube})
        {
            auto r = makeRig(order, KyrHQ_AmbisonicFormat_AmbiX);
            r->stream->setSpeakerLayout(static_cast<kyrAudioAmbisonicSpeakerLayout>(layout));
            // The field's forward row now points to the listener's left, so a wave from (0, 0, 1)
            // in field coordinates arrives from (-1, 0, 0).
            r->stream->setOrientation(Vec(-1, 0, 0), Vec(0, 1, 0));
            EXPECT_GT(leftOverRight(r->decode(r->planeWave({0, 0, 1}, 4096))), 2.0) << order << " " << layout;
            r->stream->setOrientation(Vec(1, 0, 0), Vec(0, 1, 0));
            // The new orientation survives the reset, which clears only the sound left over from
            // the first render.
            r->stream->reset();
            EXPECT_LT(leftOverRight(r->decode(r->planeWave({0, 0, 1}, 4096))), 0.5) << order << " " << layout;
        }
}

// Records the rotations handed to an ambisonic decoder's filter.
struct RecordingFilter : KyrHQ::ConvolutionFilter
{
    RecordingFilter(const HRTFDataSet& data, const KyrHQ::HeadphoneConfig& headphone)
        : ConvolutionFilter(512, 256, 4, data, headphone, false)
    {
    }
    // Stands in for the real filter's rotation: it keeps the matrix by value and the data set by
    // address, and reports success so that the decoder carries on as usual.
    KyrHQ_RESULT setRotation(const HRTFDataSet& data, const KYR::Matrix3<float>& m) override
    {
        set = &data;
        rotation = m;
        return KyrHQ_SUCCESS;
    }
    KyrHQ_RESULT prepareLongIR() override { return KyrHQ_SUCCESS; }
    // Null until the first rotation arrives, so comparing it with the current data set also proves
    // that the call took place.
    const HRTFDataSet* set = nullptr;
    KYR::Matrix3f rotation;
};

kyrtest::Rot fromFloat(const KYR::Matrix3f& m)
{
    // Widens the elements to double without changing the row order, so that the recorded matrix
    // can use the reference rotation's methods.
    kyrtest::Rot r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[i][j] = m.M[i][j];
    return r;
}

// Listener and field orientations as rotation matrices whose rows are right, up, forward.
struct OrientationPair
{
    kyrtest::Rot listener, field;
};

std::vector<OrientationPair> orientationPairs()
{
    // The listener turned 90 degrees to the left about up; the field pitched 45 degrees up.
    std::vector<OrientationPair> pairs = {
        {kyrtest::axisAngle({0, 1, 0}, kPi / 2), kyrtest::axisAngle({1, 0, 0}, -kPi / 4)}};
    // The fixed seed makes every caller see the same nine pairs: the one above and eight random
    // ones.
    std::mt19937 rng(21);
    // A braced list is evaluated left to right, so the listener's rotation is drawn before the
    // field's.
    for (int i = 0; i < 8; ++i)
        pairs.push_back({kyrtest::randomRotation(rng), kyrtest::randomRotation(rng)});
    return pairs;
}

void applyOrientations(KyrHQ::HRTFContext& context, AmbisonicStream& stream, const OrientationPair& p,
                       const Vec& listenerPosition = Vec(0, 0, 0))
{
    // Only the forward and up rows are handed over, and the right row has to follow from them.
    // That works because the rotations are proper, so right equals up x forward.
    const KYR::Matrix3f l = p.listener.toFloat(), a = p.field.toFloat();
    context.listener.setOrientation(listenerPosition, l.row(2), l.row(1));
    stream.setOrientation(a.row(2), a.row(1));
}

TEST(AmbisonicStream, BothRoutesHearTheFieldWhereListenerAndFieldOrientationsPutIt)
{
    // Filter level: a wave from d (field frame) is heard from M^T d, which must be L A^T d.
    {
        auto r = makeRig(1, KyrHQ_AmbisonicFormat_AmbiX);
        KyrHQ::HRTFEffect decoder(true);
        decoder.init(r->rig.context.get(), KyrHQ::ConvolutionMode_Ambi, 1, KyrHQ_AmbisonicFormat_AmbiX);
        RecordingFilter* recorder = new RecordingFilter(r->rig.context->hrtfManager.currentDataSet(),
                                                        r->rig.context->headphoneConfig);
        // The filter the decoder built for itself is deleted before its pointer is overwritten,
        // since nothing else here would release it. The local pointer is kept to read what was
        // recorded.
        delete decoder.mConvolution;
        decoder.mConvolution = recorder;
        std::mt19937 rng(4);
        for (const OrientationPair& p : orientationPairs())
        {
            const KYR::Matrix3f l = p.listener.toFloat(), a = p.field.toFloat();
            r->rig.context->listener.setOrientation(Vec(0, 0, 0), l.row(2), l.row(1));
            // Both orientations must be in place before updateAmbisonicRotation, which combines
            // them and hands the result to the filter.
            decoder.setAmbisonicRotation(a.row(2), a.row(1));
            decoder.updateAmbisonicRotation();
            ASSERT_EQ(recorder->set, &r->rig.context->hrtfManager.currentDataSet());
            for (int i = 0; i < 5; ++i)
            {
                const kyrtest::Dir d = kyrtest::randomDirection(rng);
                // The recorded matrix has to be applied transposed: its rows are read as axes, and
                // d gives the weights along them.
                const kyrtest::Dir heard = fromFloat(recorder->rotation).transposedApply(d);
                // The transposed field matrix takes d from field coordinates to the world, and the
                // listener's matrix then reads off its components along the listener's right, up
                // and forward axes. The order cannot be swapped, as the two rotations do not
                // commute.
                const kyrtest::Dir expected = p.listener.apply(p.field.transposedApply(d));
                EXPECT_NEAR(heard.x, expected.x, 1e-5);
                EXPECT_NEAR(heard.y, expected.y, 1e-5);
                EXPECT_NEAR(heard.z, expected.z, 1e-5);
            }
        }
    }

    // Audio level: a wave placed (by the closed form) to be heard from the listener's left or
    // right is louder on that side through the spherical-harmonic route and the cube.
    for (int layout :
         {kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics, kyrAudioAmbisonicSpeakerLayout_Cube})
        for (const OrientationPair& p : orientationPairs())
            for (double side : {-1.0, 1.0})
            {
                // A new rig for each combination, so that no orientation or history carries over
                // from the one before.
                auto r = makeRig(1, KyrHQ_AmbisonicFormat_AmbiX);
                r->stream->setSpeakerLayout(static_cast<kyrAudioAmbisonicSpeakerLayout>(layout));
                applyOrientations(*r->rig.context, *r->stream, p);
                // d = A L^T t for the heard direction t = (side, 0, 0).
                const kyrtest::Dir d = p.field.apply(p.listener.transposedApply({side, 0, 0}));
                // The direction was derived backwards from where the wave should be heard, so the
                // ear that must be louder is known whatever the pair of orientations.
                const double ratio = leftOverRight(r->decode(r->planeWave(d, 4096)));
                if (side < 0)
                    EXPECT_GT(ratio, kLouder) << "layout " << layout;
                else
                    EXPECT_LT(ratio, 1.0 / kLouder) << "layout " << layout;
            }
}

TEST(AmbisonicStream, SpeakersStandAroundTheListenerWhereverItIs)
{
    // The same field, orientation and listener rotation at the origin and far from it: the
    // speakers move with the listener and stay far-field, so the renders agree.
    const OrientationPair p = orientationPairs()[1];
    std::vector<kyrtest::Stereo> outs;
    // The second position is large next to the speakers' unit distance, so a speaker placed
    // relative to the origin would change direction and level clearly.
    for (const Vec& at : {Vec(0, 0, 0), Vec(-10.3f, 2.7f, 5.1f)})
    {
        auto r = makeRig(2, KyrHQ_AmbisonicFormat_FuMa);
        r->stream->setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout_Dodecahedron);
        applyOrientations(*r->rig.context, *r->stream, p, at);
        // (-0.6, 0, 0.8) is already of unit length and lies to the front left, so the two ears
        // differ.
        outs.push_back(r->decode(r->planeWave({-0.6, 0.0, 0.8}, 2048)));
    }
    // The summed energy of the first render sets the scale for the difference. A limit of 1e-6 in
    // energy corresponds to about a thousandth in amplitude.
    const double reference = kyrtest::energy(outs[0].left) + kyrtest::energy(outs[0].right);
    double diff = 0.0;
    for (size_t s = 0; s < outs[0].left.size(); ++s)
        diff +=
            std::pow(outs[0].left[s] - outs[1].left[s], 2) + std::pow(outs[0].right[s] - outs[1].right[s], 2);
    EXPECT_GT(reference, 0.0);
    EXPECT_LT(diff, reference * 1e-6);
}

TEST(AmbisonicStream, UnknownLayoutsAndOddSphericalHarmonicBlocksAreSilent)
{
    auto r = makeRig(2, KyrHQ_AmbisonicFormat_AmbiX);
    const std::vector<float> field = r->planeWave({0.0, 0.0, 1.0}, 512);
    std::vector<float> left(512), right(512);
    for (int layout : {-3, 6, 7, -8})
    {
        // The buffers start at 7, so silence has to be written; leaving the output untouched would
        // fail.
        left.assign(512, 7.0f);
        right.assign(512, 7.0f);
        r->stream->setSpeakerLayout(static_cast<kyrAudioAmbisonicSpeakerLayout>(layout));
        r->stream->process(field.data(), left.data(), right.data(), 512);
        EXPECT_EQ(kyrtest::energy(left) + kyrtest::energy(right), 0.0) << layout;
    }
    // The spherical-harmonic filter renders whole context blocks only.
    r->stream->setSpeakerLayout(kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics);
    left.assign(512, 7.0f);
    right.assign(512, 7.0f);
    // Half a context block: the filter cannot render it, but must still clear the 256 samples that
    // were asked for.
    r->stream->process(field.data(), left.data(), right.data(), 256);
    // Keeps one sample beyond the requested block, to show that clearing stops there. It is cut
    // off again before the energy of the block is measured.
    left.resize(257);
    right.resize(256);
    EXPECT_EQ(kyrtest::energy(right), 0.0);
    EXPECT_EQ(left[256], 7.0f); // nothing written past the block
    left.resize(256);
    EXPECT_EQ(kyrtest::energy(left), 0.0);
}

TEST(AmbisonicStream, ResetSilencesTheHistoriesAndKeepsTheSettings)
{
    for (int layout :
         {kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics, kyrAudioAmbisonicSpeakerLayout_Cube})
    {
        auto r = makeRig(1, KyrHQ_AmbisonicFormat_FuMa);
        r->stream->setSpeakerLayout(static_cast<kyrAudioAmbisonicSpeakerLayout>(layout));
        r->stream->setOrientation(Vec(1, 0, 0), Vec(0, 1, 0));
        // The direction has all three components and nearly unit length, so every first-order
        // channel carries signal into the histories.
        const kyrtest::Stereo first = r->decode(r->planeWave({0.3, 0.4, 0.866}, 2048));
        r->stream->reset();
        // A reset must leave the layout and the orientation alone; the renders below depend on
        // both being unchanged.
        EXPECT_EQ(r->stream->speakerLayout(), layout);
        Vec forward, up;
        r->stream->getOrientation(&forward, &up);
        EXPECT_EQ(forward, Vec(1, 0, 0));
        EXPECT_EQ(up, Vec(0, 1, 0));

        // Silence after a reset renders silence: no history survives.
        const kyrtest::Stereo silent = r->decode(std::vector<float>(2048 * 4, 0.0f));
        // Exact zero is required, because any sample left in a filter or an overlap buffer would
        // ring into this render.
        EXPECT_EQ(kyrtest::energy(silent.left) + kyrtest::energy(silent.right), 0.0) << layout;
        // And the same input after another reset renders as the first time.
        r->stream->reset();
        // planeWave repeats its default noise, so a difference from the first render can only come
        // from state that outlived the reset.
        const kyrtest::Stereo again = r->decode(r->planeWave({0.3, 0.4, 0.866}, 2048));
        for (size_t s = 0; s < first.left.size(); ++s)
        {
            ASSERT_NEAR(again.left[s], first.left[s], 1e-6f) << layout << " " << s;
            ASSERT_NEAR(again.right[s], first.right[s], 1e-6f) << layout << " " << s;
        }
    }
}
} // namespace

namespace
{
// Spread (dB) of the level differences of two band sets: 0 when the two spectra have the same
// shape in Hz, whatever their overall levels.
double shapeDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    // Takes the mean level difference out and returns the RMS of what is left. Differences of 2
    // and 4 dB have mean 3 and spread 1. The sets must not be empty, and b needs at least as many
    // bands as a.
    double mean = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        mean += a[i] - b[i];
    mean /= static_cast<double>(a.size());
    double spread = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        spread += std::pow(a[i] - b[i] - mean, 2);
    return std::sqrt(spread / static_cast<double>(a.size()));
}

// Interaural lag in microseconds of a render: how far the left ear trails the right.
double interauralLagMicroseconds(const kyrtest::Stereo& out, int rate)
{
    // The lag is a whole number of samples, at most 64 either way, so the result moves in steps of
    // 1e6 / rate: 15 samples at 48000 Hz make 312.5 microseconds.
    const int lag = kyrtest::crossCorrelationLag(out.right, out.left, 64, 2048);
    return 1e6 * lag / rate;
}

TEST(AmbisonicStream, ResponsesFromTheSetReachTheFiltersAtTheContextRate)
{
    // At 44100 Hz the 48000 Hz set stays in use: its responses must keep their shape in Hz and
    // their timing in microseconds. The right ear's response to an impulse from the right through
    // the spherical-harmonic decoding and of a volumetric source to the right.
    const int rates[2] = {48000, 44100};
    std::vector<double> shBands[2], volumetricBands[2];
    double volumetricLag[2];
    // Shared by both rates, so the lags are measured on the same sample values.
    const std::vector<float> noise = kyrtest::noise(8192, 77);
    for (int r = 0; r < 2; ++r)
    {
        auto rig = makeRig(2, KyrHQ_AmbisonicFormat_AmbiX);
        // The rate has to change before the stream is rebuilt: the one makeRig created took its
        // filters from the context at 48000 Hz. The effect made further down sees the new rate as
        // well.
        rig->rig.context->settings.mSampleRate = rates[r];
        rig->stream.reset(new AmbisonicStream(rig->rig.context.get(), 512, 2, KyrHQ_AmbisonicFormat_AmbiX));
        // Four blocks of nine channels. The impulse sits at the start of the second block, after
        // one block of silence.
        std::vector<float> field(4 * 512 * 9, 0.0f);
        const std::vector<double> g = closedForm({1, 0, 0}, KyrHQ_AmbisonicFormat_AmbiX, 9, 1.0);
        for (int c = 0; c < 9; ++c)
            field[512 * 9 + c] = static_cast<float>(g[c]); // the impulse at frame 512
        const kyrtest::Stereo sh = rig->decode(field);
        // The measured window begins at the impulse's own frame and is one block long, so it
        // covers the start of the response at either rate.
        shBands[r] = kyrtest::thirdOctaveBandLevels(&sh.right[512], 512, rates[r]);

        auto effect = rig->rig.makeEffect();
        // A radius above zero makes the source volumetric, which takes its response along a
        // different path from a point source.
        effect->mRadius = 0.4f;
        std::vector<float> impulse(2048, 0.0f);
        impulse[512] = 1.0f;
        const kyrtest::Stereo volumetric = kyrtest::render(*effect, impulse, 512, Vec(2, 0, 0));
        volumetricBands[r] = kyrtest::thirdOctaveBandLevels(&volumetric.right[512], 512, rates[r]);
        // Removes the impulse's tail before the noise is rendered through the same effect.
        effect->reset();
        volumetricLag[r] =
            interauralLagMicroseconds(kyrtest::render(*effect, noise, 512, Vec(2, 0, 0)), rates[r]);
    }
    // The spread in dB ignores overall level. Responses used at 44100 Hz without resampling would
    // shift every spectral feature down by a factor of 44100 / 48000 and exceed it.
    EXPECT_LT(shapeDifference(shBands[0], shBands[1]), 0.4);
    EXPECT_LT(shapeDifference(volumetricBands[0], volumetricBands[1]), 0.4);
    EXPECT_GT(volumetricLag[0], 300.0); // the right ear leads by a head's width
    // Allows one sample at 44100 Hz, about 22.7 microseconds, since each lag is rounded to its own
    // sample grid.
    EXPECT_NEAR(volumetricLag[1], volumetricLag[0], 1e6 / 44100.0);
}

TEST(AmbisonicStream, ProjectionHoldsTheDirectSoundsCoefficientsOfTheOrderInUse)
{
    kyrtest::Rig rig(512, false);
    const Vec position(1.5f, 0.3f, 1.0f);
    // The volumetric path's direction for the source: the public frame, unit length.
    const Vec direction = Vec(position.x, position.y, -position.z).normalized();
    std::vector<float> coefficients(KyrHQ::HRTFEffect::COEFFICIENT_COUNT, 0.0f);
    // Order 8 fills (8 + 1) * (8 + 1) = 81 coefficients.
    KyrHQ::CalculateAmbisonicCoefs(8, direction, coefficients.data());

    float projection[2];
    for (int reflections = 0; reflections < 2; ++reflections)
    {
        auto effect = rig.makeEffect();
        // Radius and reflections are set before setPosition, because the coefficients read by the
        // projection are built when the position is set.
        effect->mRadius = 0.5f;
        effect->setReflectionsEnabled(reflections == 1);
        effect->setPosition(position);
        projection[reflections] = effect->calculateSphericalHarmonicProjection(coefficients.data());
    }
    // Projecting the source onto its own direction must come out positive; a flipped axis between
    // the two frames would spoil the agreement.
    EXPECT_GT(projection[0], 0.0f);
    // Turning reflections on must not change the result: the stored coefficients describe the
    // direct sound alone.
    EXPECT_FLOAT_EQ(projection[1], projection[0]);

    // A rebuild at a lower order leaves no coefficient of the higher one behind.
    auto effect = rig.makeEffect();
    effect->mRadius = 0.5f;
    effect->setPosition(position);
    // The order is a global setting, so it is saved here and put back as soon as the rebuild is
    // done, before any check, to keep later tests unaffected.
    const int order = KyrHQ::HRTF_SphericalHarmonicOrder.load();
    KyrHQ::HRTF_SphericalHarmonicOrder = 1;
    // The source moves outward along the same direction, so that the coefficients are built again
    // at order 1.
    effect->setPosition(position * 1.1f);
    KyrHQ::HRTF_SphericalHarmonicOrder = order;
    // A first-degree coefficient that is not zero shows that the rebuild wrote its own values and
    // did not just clear everything.
    EXPECT_NE(effect->mCoefsCopy[1], 0.0f);
    // Order 1 uses (1 + 1) * (1 + 1) = 4 coefficients, so everything from index 4 on has to be
    // zero.
    for (int i = 4; i < KyrHQ::HRTFEffect::COEFFICIENT_COUNT; ++i)
        EXPECT_EQ(effect->mCoefsCopy[i], 0.0f) << i;
}
} // namespace
