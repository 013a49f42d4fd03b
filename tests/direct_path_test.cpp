// Direct path and near field: interaural delay and level, symmetry, distance attenuation, the
// reverb send and the near-field model, checked against closed forms on a synthetic data set and
// for plausibility on the built-in set.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cmath>

#include "KYRAudio_HRIRResponse.h"
#include "KYRAudio_ImageSources.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYR_AudioShared.h"
#include "support/hrtf_effect_rig.h"

using kyrtest::FlatSet;
using kyrtest::Rig;

namespace
{
const int kRate = 48000;
const float kHead = 0.078f;
const double kPiD = 3.141592653589793;

// Spherical-head delays (samples, not rounded) of a source on the interaural axis at +x: the right
// ear faces it, the left ear is reached around half the head.
double rightLeadSamples(double radius)
{
    return radius / 343.0 * (1.0 + kPiD / 2.0) * kRate;
}

// Output samples that hold steady-state rendering: past the first block and the largest delay.
const size_t kSettled = 1024;

// Largest |out[n] - gain * in[n - delay]| over the settled part.
double delayedCopyError(const std::vector<float>& out, const std::vector<float>& in, double gain, int delay)
{
    double worst = 0.0;
    for (size_t n = kSettled; n < out.size(); ++n)
        worst = std::max(worst, std::fabs(out[n] - gain * in[n - delay]));
    return worst;
}

bool builtinIsSilent(const HRTFDataSet& set)
{
    int total = 0;
    for (int r = 0; r < set.Header.ElevationCount; ++r)
        total += set.AzimuthCounts[r];
    const int taps = KyrHQ::hrtfTapsPerEar(set.Header.SampleRate);
    for (int i = 0; i < total * 2 * taps; ++i)
        if (set.HRTFData[i] != 0.0f) return false;
    return true;
}
} // namespace

// A source on the right: the right ear louder by the set's level ratio and leading by the
// spherical-head delay, found by cross-correlating the rendered noise.
TEST(DirectPath, RightSourceIsLouderAndLeadsByTheHeadDelay)
{
    Rig rig;
    auto effect = rig.makeEffect();
    effect->mNFdist = 0.0f;
    const auto in = kyrtest::noise(8192, kyrtest::kRigSeed, kyrtest::kRigLevel);
    const auto out = kyrtest::render(*effect, in, 512, KYR::Vector3f(2.0f, 0.0f, 0.0f));

    const double ratio =
        std::sqrt(kyrtest::energy(out.right, kSettled) / kyrtest::energy(out.left, kSettled));
    EXPECT_NEAR(ratio, FlatSet::earGain(90, 1) / FlatSet::earGain(90, 0), 1e-3);

    const int lag = kyrtest::crossCorrelationLag(out.right, out.left, 64, kSettled);
    EXPECT_NEAR(lag, rightLeadSamples(kHead), 1.0);
    EXPECT_GT(lag, 0);
}

// Mirrored positions give mirrored ears; a source straight ahead gives equal ears.
TEST(DirectPath, MirrorSymmetryAndEqualEarsAhead)
{
    struct Case
    {
        KYR::Vector3f position;
    } cases[] = {{{2.0f, 0.0f, 0.0f}}, {{1.3f, 0.4f, 2.0f}}, {{0.7f, -0.2f, -1.5f}}, {{0.3f, 0.0f, 0.4f}}};
    const auto in = kyrtest::noise(4096, kyrtest::kRigSeed, kyrtest::kRigLevel);
    for (const Case& c : cases)
    {
        Rig rig;
        auto a = rig.makeEffect();
        auto b = rig.makeEffect();
        const KYR::Vector3f mirrored(-c.position.x, c.position.y, c.position.z);
        const auto outA = kyrtest::render(*a, in, 512, c.position);
        const auto outB = kyrtest::render(*b, in, 512, mirrored);
        for (size_t n = 0; n < in.size(); ++n)
        {
            ASSERT_NEAR(outA.left[n], outB.right[n], 1e-6f) << n;
            ASSERT_NEAR(outA.right[n], outB.left[n], 1e-6f) << n;
        }
    }

    Rig rig;
    auto ahead = rig.makeEffect();
    const auto out = kyrtest::render(*ahead, in, 512, KYR::Vector3f(0.0f, 0.0f, 3.0f));
    for (size_t n = 0; n < in.size(); ++n)
        ASSERT_EQ(out.left[n], out.right[n]) << n;
}

// Inverse-square mode against the closed form: the attenuation curve, and past half the maximum
// distance the extra factor t = (max - d) / (max / 2) that reaches 0 at the maximum; the filter's
// late attenuation follows t and returns to 1 once the source is nearer again.
TEST(DirectPath, InverseSquareAttenuationOverDistance)
{
    const float minD = 1.0f, maxD = 20.0f;
    const float distances[] = {0.5f, 1.0f, 2.0f, 5.0f, 9.9f, 10.5f, 14.0f, 19.0f, 20.0f, 25.0f, 3.0f};
    Rig rig;
    auto effect = rig.makeEffect();
    effect->mMode = AttenuationMode_InverseSquared;
    effect->mMinimumDistance = minD;
    effect->mMaximumDistance = maxD;
    effect->mRcpAttnRange = 1.0f / (maxD - minD);
    effect->mNFdist = 0.0f;
    const auto in = kyrtest::noise(4096, kyrtest::kRigSeed, kyrtest::kRigLevel);
    int straightDelays[2];
    KyrHQ::getITD(KYR::Vector3f(0, 0, 1), rig.context->snowmanConfig, kRate, 1.0f, straightDelays);
    for (float d : distances)
    {
        const KYR::Vector3f position(0.0f, 0.0f, d);
        effect->setPosition(position); // the far-half factor reads the distance of the previous rebuild
        const auto out = kyrtest::render(*effect, in, 512, position);

        const double curveD =
            d > maxD
                ? 0.0
                : 0.25 / std::sqrt(std::pow(100.0 / (maxD - minD) * std::max(d - minD, 0.0f), 2) + 0.0625);
        const double curve = d < minD ? 1.0 : curveD;
        const double t = d > maxD / 2 ? std::max((maxD - d) / (maxD / 2.0), 0.0) : 1.0;
        const double gain = 0.4 * t * curve;
        EXPECT_LT(delayedCopyError(out.left, in, gain, straightDelays[0]), 1e-5 + 1e-4 * gain) << d;
        EXPECT_LT(delayedCopyError(out.right, in, gain, straightDelays[1]), 1e-5 + 1e-4 * gain) << d;
        EXPECT_NEAR(effect->mConvolution->lateAttenuation(), t, 1e-6) << d;
    }
}

// Fixed and no attenuation ignore the distance, and leave the late partitions at full level.
TEST(DirectPath, FixedAndNoAttenuationIgnoreDistance)
{
    struct Case
    {
        AttenuationMode mode;
        float fixedGain;
        double gain;
    } cases[] = {{AttenuationMode_None, 3.0f, 0.4}, {AttenuationMode_Fixed, 0.5f, 0.2}};
    const auto in = kyrtest::noise(4096, kyrtest::kRigSeed, kyrtest::kRigLevel);
    for (const Case& c : cases)
    {
        Rig rig;
        auto effect = rig.makeEffect();
        effect->mMode = c.mode;
        effect->mFixedGain = c.fixedGain;
        effect->mNFdist = 0.0f;
        for (float d : {2.0f, 400.0f})
        {
            const auto out = kyrtest::render(*effect, in, 512, KYR::Vector3f(0.0f, 0.0f, d));
            EXPECT_LT(delayedCopyError(out.left, in, c.gain, 45), 1e-5) << d;
            EXPECT_EQ(effect->mConvolution->lateAttenuation(), 1.0f);
        }
    }
}

// The reverb send: 0.105 inside the minimum distance, falling linearly to 0 at the maximum, 0
// beyond; an empty range keeps 0.105 up to the maximum; in the near field it is lowered by the
// squared position between head and near-field distance.
TEST(DirectPath, ReverbSendGain)
{
    struct Case
    {
        float minD, maxD, rcp, nf, distance;
        double expected;
    } cases[] = {
        {1, 11, 0.1f, 0, 0.5f, 0.105},
        {1, 11, 0.1f, 0, 1.0f, 0.105},
        {1, 11, 0.1f, 0, 3.5f, 0.105 * 0.75},
        {1, 11, 0.1f, 0, 6.0f, 0.0525},
        {1, 11, 0.1f, 0, 11.0f, 0.0},
        {1, 11, 0.1f, 0, 12.0f, 0.0},
        {5, 5, 0.0f, 0, 4.0f, 0.105},
        {5, 5, 0.0f, 0, 5.0f, 0.105},
        {5, 5, 0.0f, 0, 5.5f, 0.0},
        {1, 11, 0.1f, 1.0f, 0.5f, 0.105 * std::pow((0.5 - kHead) / (1.0 - kHead), 2)},
        {1, 11, 0.1f, 1.0f, 0.05f, 0.0},
        {1, 11, 0.1f, 1.0f, 1.5f, 0.105 * 0.95},
    };
    for (const Case& c : cases)
    {
        Rig rig;
        auto effect = rig.makeEffect();
        effect->mMinimumDistance = c.minD;
        effect->mMaximumDistance = c.maxD;
        effect->mRcpAttnRange = c.rcp;
        effect->mNFdist = c.nf;
        effect->setPosition(KYR::Vector3f(0.0f, c.distance * 0.6f, c.distance * 0.8f));
        EXPECT_NEAR(effect->mNFWetGainOverride, c.expected, 1e-6) << c.distance << " nf " << c.nf;
    }
}

// Near field, through the effect: the right (near) ear keeps level 1, the left falls, and both
// its level deficit and its head shadow grow as the source approaches.
TEST(DirectPath, NearFieldLevelDifferenceGrowsAsTheSourceApproaches)
{
    Rig rig;
    auto effect = rig.makeEffect();
    effect->mNFdist = 1.0f;
    float previousLeft = 1.0f, previousShadow = -1.0f;
    for (float d : {0.9f, 0.6f, 0.3f, 0.1f})
    {
        effect->setPosition(KYR::Vector3f(d, 0.0f, 0.0f));
        // Through the effect the gains carry the 0.4 level.
        const float right = effect->mNFIlds[1] / 0.4f;
        const float left = effect->mNFIlds[0] / 0.4f;
        const float m = 1.0f - (d - kHead) / (1.0f - kHead);
        EXPECT_NEAR(right, 1.0f, 1e-6f) << d;
        EXPECT_NEAR(left, 1.0f - m, 1e-5f) << d;
        EXPECT_LT(left, previousLeft) << d;
        EXPECT_GT(effect->mNFDiffs[0], previousShadow) << d;
        EXPECT_EQ(effect->mNFDiffs[1], 0.0f) << d;
        previousLeft = left;
        previousShadow = effect->mNFDiffs[0];
    }
    // Outside the near field both ears are neutral and nothing is shadowed.
    effect->setPosition(KYR::Vector3f(1.5f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(effect->mNFIlds[0], 0.4f);
    EXPECT_FLOAT_EQ(effect->mNFIlds[1], 0.4f);
    EXPECT_EQ(effect->mNFDiffs[0], 0.0f);
}

namespace
{
struct NearFieldLookup
{
    Rig rig;
    KyrHQ::ReflectionConfig config;
    alignas(16) float scratch[1024];
    alignas(16) float left[128];
    alignas(16) float right[128];
    float* ir[2] = {left, right};

    NearFieldLookup(float nearField, float distance)
    {
        memset(&config, 0, sizeof(config));
        config.context = rig.context.get();
        config.sampleRate = rig.context->settings.mSampleRate;
        config.scratch = scratch;
        config.NFstates.Init(kRate, kHead, nearField);
        config.NFstates.SetActualDistance(distance);
    }
    void lookup(float azimuth, float elevation, float distance, int level = 0)
    {
        memset(left, 0, sizeof(left));
        memset(right, 0, sizeof(right));
        float outsideness = 0.0f;
        KyrHQ::getHRTFInternal(rig.flat.set, azimuth, elevation, distance, InterpolationMethod_BlendMinDelay,
                               config, &outsideness, nullptr, nullptr, ir, level);
        EXPECT_EQ(outsideness, 1.0f);
    }
};

// Share of a 128-tap response's energy between a quarter and half the sample rate (plain DFT).
double highBandShare(const float* ir)
{
    double high = 0.0, total = 0.0;
    for (int k = 0; k <= 64; ++k)
    {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < 128; ++t)
        {
            re += ir[t] * std::cos(2.0 * kPiD * k * t / 128.0);
            im -= ir[t] * std::sin(2.0 * kPiD * k * t / 128.0);
        }
        const double p = re * re + im * im;
        total += p;
        if (k >= 32) high += p;
    }
    return high / total;
}

// Impulse response of the first-order low-pass of strength s, computed from the filter's
// definition in double precision.
std::vector<double> lowPassImpulse(double s, double scale)
{
    const double c = (1 - s) * (1 - s);
    const double a1 = c - 1, b1raw = 1 - c;
    const double norm = (a1 + 1) / (b1raw + 1);
    const double b0 = norm, b1 = b1raw * norm;
    std::vector<double> y(128);
    double x1 = 0, y1 = 0;
    for (int n = 0; n < 128; ++n)
    {
        const double x = n == 0 ? scale : 0.0;
        y[n] = b1 * x1 + b0 * x - a1 * y1;
        x1 = x;
        y1 = y[n];
    }
    return y;
}
} // namespace

// Near field of one lookup: per-ear gains, parallax azimuths, and the far ear's response is the
// set's response through the head-shadow low-pass, so it is darker than the near ear.
TEST(DirectPath, NearFieldLookupShadowsTheFarEar)
{
    const float d = 0.25f;
    NearFieldLookup n(1.0f, d);
    n.lookup(90.0f, 0.0f, d);
    const KyrHQ::NearfieldStates& nf = n.config.NFstates;
    const float m = 1.0f - (d - kHead) / (1.0f - kHead);
    EXPECT_FLOAT_EQ(nf.ILDs[1], 1.0f);
    EXPECT_NEAR(nf.ILDs[0], 1.0f - m, 1e-6f);
    const double e = (1.0 - d) / (1.0 - kHead);
    EXPECT_NEAR(nf.diff[0], std::pow(e, 4), 1e-5);
    EXPECT_EQ(nf.diff[1], 0.0f);
    EXPECT_NEAR(nf.azs[0], 90.0f, 1e-3f);
    EXPECT_NEAR(nf.azs[1], 90.0f, 1e-3f);

    // The near ear is the stored impulse; the far ear the stored impulse through the low-pass.
    EXPECT_NEAR(n.right[0], FlatSet::earGain(90, 1), 1e-6f);
    for (int t = 1; t < 128; ++t)
        EXPECT_EQ(n.right[t], 0.0f);
    const auto expected = lowPassImpulse(nf.diff[0], FlatSet::earGain(90, 0));
    for (int t = 0; t < 128; ++t)
        EXPECT_NEAR(n.left[t], expected[t], 1e-5) << t;
    // Darker: a smaller share of its energy in the upper half of the band than the near ear.
    EXPECT_LT(highBandShare(n.left), 0.5 * highBandShare(n.right));

    // Parallax: ahead-right at 45 degrees, each ear sees the source from its own place.
    n.lookup(45.0f, 0.0f, d);
    const double s45 = std::sin(kPiD / 4) * d, c45 = std::cos(kPiD / 4) * d;
    EXPECT_NEAR(nf.azs[0], std::atan2(s45 + kHead, c45) * 180.0 / kPiD, 1e-3);
    EXPECT_NEAR(nf.azs[1], std::atan2(s45 - kHead, c45) * 180.0 / kPiD, 1e-3);
}

// Straight up in the near field is taken as 89.9 degrees; reflections of a near source get the
// send factor as their level on both ears and no shadow.
TEST(DirectPath, NearFieldElevationLimitAndReflections)
{
    const float d = 0.3f;
    NearFieldLookup up(1.0f, d);
    up.lookup(90.0f, 90.0f, d);
    float atLimit[2] = {up.config.NFstates.ILDs[0], up.config.NFstates.ILDs[1]};
    std::vector<float> leftUp(up.left, up.left + 128);
    up.lookup(90.0f, 89.9f, d);
    EXPECT_EQ(atLimit[0], up.config.NFstates.ILDs[0]);
    EXPECT_EQ(atLimit[1], up.config.NFstates.ILDs[1]);
    for (int t = 0; t < 128; ++t)
        EXPECT_EQ(leftUp[t], up.left[t]);
    EXPECT_LT(atLimit[0], 1.0f);

    NearFieldLookup reflection(1.0f, d);
    reflection.config.NFstates.wetGainNormalized = 0.37f;
    reflection.lookup(90.0f, 0.0f, d, 1);
    EXPECT_EQ(reflection.config.NFstates.ILDs[0], 0.37f);
    EXPECT_EQ(reflection.config.NFstates.ILDs[1], 0.37f);
    EXPECT_EQ(reflection.config.NFstates.diff[0], 0.0f);
    EXPECT_NEAR(reflection.left[0], FlatSet::earGain(90, 0), 1e-6f);
}

// The near field is on only for 0 < head radius < near-field distance.
TEST(DirectPath, NearFieldSwitch)
{
    struct Case
    {
        float head, nearField;
        bool on;
    } cases[] = {{0.078f, 1.0f, true}, {0.078f, 0.078f, false},  {0.2f, 0.1f, false},
                 {0.0f, 1.0f, false},  {-0.1f, 1.0f, false},     {0.078f, 0.0f, false},
                 {NAN, 1.0f, false},   {0.078f, INFINITY, false}};
    for (const Case& c : cases)
    {
        KyrHQ::NearfieldStates nf;
        memset(&nf, 0, sizeof(nf));
        nf.Init(kRate, c.head, c.nearField);
        EXPECT_EQ(nf.NFdist > 0.0f, c.on) << c.head << " " << c.nearField;
        EXPECT_EQ(nf.ILDs[0], 1.0f);
        EXPECT_EQ(nf.ILDs[1], 1.0f);
        EXPECT_EQ(nf.wetGainNormalized, 1.0f);
        EXPECT_EQ(nf.maxItd, 0.002f);
        if (c.on)
        {
            EXPECT_FLOAT_EQ(nf.ILDscale, 1.0f / (c.nearField - c.head));
            EXPECT_FLOAT_EQ(nf.HSkw0, 343.0f / c.head / kRate);
        }
        else
        {
            EXPECT_EQ(nf.ILDscale, 1.0f);
            EXPECT_EQ(nf.diffracMin, 1.0f);
            EXPECT_EQ(nf.HSnormalizer, 1.0f);
        }
        nf.SetActualDistance(0.01f);
        EXPECT_EQ(nf.actualDistance, std::max(0.01f, c.head)) << c.head;
    }

    // With the head radius at the near-field distance the effect renders no level difference.
    Rig rig;
    rig.context->snowmanConfig.headRadius = 0.5f;
    auto effect = rig.makeEffect();
    effect->mNFdist = 0.5f;
    effect->setPosition(KYR::Vector3f(0.2f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(effect->mNFIlds[0], 0.4f);
    EXPECT_FLOAT_EQ(effect->mNFIlds[1], 0.4f);
    EXPECT_FLOAT_EQ(effect->mNFWetGainOverride, 0.105f);
}

TEST(DirectPath, ListenerInsideRoomIncludesTheWalls)
{
    const float dims[3] = {8.0f, 3.0f, 5.0f};
    struct Case
    {
        KYR::Vector3f p;
        bool inside;
    } cases[] = {{{0, 0, 0}, true},      {{4, 1.5f, 2.5f}, true}, {{-4, -1.5f, -2.5f}, true},
                 {{4.01f, 0, 0}, false}, {{0, -1.6f, 0}, false},  {{0, 0, 2.6f}, false}};
    for (const Case& c : cases)
        EXPECT_EQ(KyrHQ::isListenerInsideRoom(c.p, dims), c.inside) << c.p.x << " " << c.p.y << " " << c.p.z;
}

// A source at the listener is rendered from straight ahead: equal ears.
TEST(DirectPath, SourceAtTheListenerIsAhead)
{
    Rig rig;
    auto effect = rig.makeEffect();
    effect->mNFdist = 0.0f;
    const auto in = kyrtest::noise(2048, kyrtest::kRigSeed, kyrtest::kRigLevel);
    const auto out = kyrtest::render(*effect, in, 512, KYR::Vector3f(0.0f, 0.006f, 0.0f));
    EXPECT_LT(delayedCopyError(out.left, in, 0.4, 45), 1e-5);
    EXPECT_LT(delayedCopyError(out.right, in, 0.4, 45), 1e-5);
}

// The built-in measurements: a right source louder on the right and arriving there first, and
// mirror images mirrored.
TEST(DirectPath, BuiltinSetRendersPlausibly)
{
    Rig rig(512, false);
    if (builtinIsSilent(rig.context->hrtfManager.currentDataSet()))
        GTEST_SKIP() << "built-in tables are silent";
    auto effect = rig.makeEffect();
    effect->mNFdist = 0.0f;
    const auto in = kyrtest::noise(8192, kyrtest::kRigSeed, kyrtest::kRigLevel);
    const auto out = kyrtest::render(*effect, in, 512, KYR::Vector3f(2.0f, 0.0f, 0.0f));
    EXPECT_GT(kyrtest::energy(out.right, kSettled), 2.0 * kyrtest::energy(out.left, kSettled));
    const int lag = kyrtest::crossCorrelationLag(out.right, out.left, 64, kSettled);
    EXPECT_NEAR(lag, rightLeadSamples(kHead), 4.0);

    auto mirrored = rig.makeEffect();
    mirrored->mNFdist = 0.0f;
    const auto outM = kyrtest::render(*mirrored, in, 512, KYR::Vector3f(-2.0f, 0.0f, 0.0f));
    for (size_t n = 0; n < in.size(); ++n)
        ASSERT_NEAR(out.left[n], outM.right[n], 1e-6f) << n;
}

// The long-response rule: every case the rebuild takes the image-source path in is one the growth
// has prepared for, and the growth covers more (a correction of 2 to 128 taps, the per-source tail).
TEST(DirectPath, LongResponsesCoverEveryImageSourceRebuild)
{
    struct Case
    {
        bool reflections, tail, timeOfArrival;
        int headphoneLength;
        bool imageSources, grows;
    };
    const Case cases[] = {
        {false, false, false, 1, false, false},  {true, false, false, 1, true, true},
        {false, false, true, 1, true, true},     {false, false, false, 2, false, true},
        {false, false, false, 128, false, true}, {false, false, false, 129, true, true},
        {false, true, false, 1, false, true},    {false, false, false, 0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.reflections << c.tail << c.timeOfArrival << " " << c.headphoneLength);
        EXPECT_EQ(KyrHQ::HRTFEffect::rendersImageSources(c.reflections, c.timeOfArrival, c.headphoneLength),
                  c.imageSources);
        EXPECT_EQ(
            KyrHQ::HRTFEffect::needsLongResponses(c.reflections, c.tail, c.timeOfArrival, c.headphoneLength),
            c.grows);
    }
}
