// Volumetric HRTF synthesis from spherical-harmonic magnitude spectra, on synthetic data sets whose
// magnitude field is known in closed form, so the response of any cap can be predicted; and the
// HRTF effect rendering a source with a radius through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_VolumetricMath.h"
#include "support/hrtf_effect_rig.h"
#include "support/legendre.h"

namespace
{
using kyrtest::legendre;

// Cone-weighted mean of P_l over a cap of cosine c (weight z - c), by the midpoint rule.
double capWeight(int l, double c)
{
    const int n = 20000;
    const double h = (1.0 - c) / n;
    double num = 0, den = 0;
    for (int i = 0; i < n; ++i)
    {
        const double z = c + (i + 0.5) * h;
        num += legendre(l, z) * (z - c);
        den += z - c;
    }
    return num / den;
}

// Synthetic magnitude field, per bin k and ear (left faces -x, right +x):
//   M = A(k) + B(k) * (ear side . d) + D(k) * P2(d.y)
// held as ACN 0 = A, ACN 1 = +-B (the first-order x harmonic, which reads -x), ACN 6 = D (the zonal
// degree-2 harmonic about y, SN3D value P2(y)); every other channel is 0.
struct SyntheticSet
{
    // Channels from junkFrom on hold a large constant instead, which the synthesis must not read.
    SyntheticSet(int order, int length, int junkFrom = 1 << 30)
        : channels((order + 1) * (order + 1)), length(length), spectra(size_t(2) * channels * length, 0.0f)
    {
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < length; ++k)
                {
                    float v = 0.0f;
                    if (c == 0) v = float(A(k));
                    if (c == 1) v = float(ear == 0 ? B(k) : -B(k));
                    if (c == 6) v = float(D(k));
                    at(ear, c, k) = c >= junkFrom ? 5.0f : v;
                }
        memset(&set, 0, sizeof(set));
        set.Header.SampleRate = 48000;
        set.Header.AmbisonicOrder = uint32_t(order);
        set.Header.SpectrumLength = uint32_t(length);
        set.HRTFSphericalHarmonicMagnitudeData = spectra.data();
    }

    // Bins mirror around length/2 like a real spectrum.
    int folded(int k) const { return k <= length / 2 ? k : length - k; }
    double A(int k) const { return 1.0 + 0.3 * std::cos(2 * M_PI * folded(k) / length); }
    double B(int k) const { return 0.5 * folded(k) / (length / 2); }
    double D(int k) const { return 0.2 * std::sin(M_PI * folded(k) / (length / 2)); }

    float& at(int ear, int c, int k) { return spectra[(size_t(ear) * channels + c) * length + k]; }

    // The magnitude of bin k at ear for direction d after smoothing with degree weights w1, w2.
    double expected(int ear, int k, const KYR::Vector3<float>& d, double w1, double w2, bool degree2) const
    {
        const double side = ear == 0 ? -d.x : d.x;
        const double p2 = 0.5 * (3.0 * d.y * d.y - 1.0);
        return A(k) + w1 * B(k) * side + (degree2 ? w2 * D(k) * p2 : 0.0);
    }

    int channels, length;
    std::vector<float> spectra;
    HRTFDataSet set;
};

std::vector<double> magnitudeOf(const float* h, int taps, int n)
{
    std::vector<double> mag(n);
    for (int k = 0; k < n; ++k)
    {
        std::complex<double> sum = 0;
        for (int i = 0; i < taps; ++i)
            sum += double(h[i]) * std::polar(1.0, -2.0 * M_PI * k * double(i) / n);
        mag[k] = std::abs(sum);
    }
    return mag;
}

KYR::Vector3<float> directionOf(float azimuthDegrees, float elevationDegrees)
{
    const float a = azimuthDegrees * 0.017453292f, e = elevationDegrees * 0.017453292f;
    return KYR::Vector3<float>(std::sin(a) * std::cos(e), std::sin(e), -(std::cos(a) * std::cos(e)));
}

struct Output
{
    float coefs[81];
    float left[128], right[128];
    float outsideness = -1.0f;
    float* ir[2] = {left, right};
};

void synthesise(const HRTFDataSet& set, float distance, float radius, const KYR::Vector3<float>& d,
                KyrHQ::VolumetricScratch& scratch, Output& out)
{
    for (float& v : out.left)
        v = 99.0f;
    for (float& v : out.right)
        v = 99.0f;
    KyrHQ::calculateVolumetricHRTF(set, distance, radius, d, &out.outsideness, &scratch, out.coefs, out.ir);
}

std::vector<double> render(const std::vector<float>& in, const float* h, int taps)
{
    std::vector<double> out(in.size(), 0.0);
    for (size_t i = 0; i < in.size(); ++i)
        for (int j = 0; j < taps && j <= int(i); ++j)
            out[i] += double(h[j]) * in[i - j];
    return out;
}

// Largest normalised cross-correlation of the two ear signals over lags of up to 1 ms.
double interauralCoherence(const std::vector<double>& l, const std::vector<double>& r)
{
    double el = 0, er = 0;
    for (size_t i = 0; i < l.size(); ++i)
    {
        el += l[i] * l[i];
        er += r[i] * r[i];
    }
    double best = 0;
    for (int lag = -48; lag <= 48; ++lag)
    {
        double sum = 0;
        for (size_t i = 0; i < l.size(); ++i)
        {
            const long j = long(i) + lag;
            if (j >= 0 && j < long(r.size())) sum += l[i] * r[size_t(j)];
        }
        best = std::max(best, std::fabs(sum) / std::sqrt(el * er));
    }
    return best;
}

// Restores the process-wide switches a test changes.
struct SwitchGuard
{
    ~SwitchGuard()
    {
        KyrHQ::HRTF_SphericalHarmonicOrder.store(8);
        KyrHQ::HRTF_ModeSHMangitudeEnabled.store(true);
    }
};
} // namespace

// Each ear's response has the magnitude of the field averaged over the sphere's cap: per degree l
// the harmonic's value times the cone-weighted mean of P_l over the cap (Funk-Hecke), a hemisphere
// inside the sphere with the directional degrees scaled by distance / radius.
TEST(VolumetricHRTF, MagnitudeIsTheFieldAveragedOverTheCap)
{
    struct Case
    {
        const char* name;
        int dataOrder, orderSwitch, junkFrom, length;
        float distance, radius, azimuth, elevation;
    };
    const Case cases[] = {
        {"cap under one degree", 2, 8, 1 << 30, 64, 1.0f, 0.01f, 60.0f, 20.0f},
        {"cap of 30 degrees", 2, 8, 1 << 30, 64, 1.0f, 0.5f, 60.0f, 20.0f},
        {"cap of 64 degrees, left", 2, 8, 1 << 30, 64, 2.0f, 1.8f, -110.0f, -35.0f},
        {"first-order set", 1, 8, 1 << 30, 64, 1.0f, 0.5f, 45.0f, 0.0f},
        {"order switch below the set's", 3, 1, 4, 64, 1.0f, 0.5f, 45.0f, 30.0f},
        {"third-order set", 3, 8, 1 << 30, 64, 3.0f, 1.0f, 30.0f, 50.0f},
        {"inside, half way out", 2, 8, 1 << 30, 64, 0.5f, 1.0f, 80.0f, 10.0f},
        {"inside, at the surface", 2, 8, 1 << 30, 64, 1.0f, 1.0f, -30.0f, 40.0f},
        {"centre", 2, 8, 1 << 30, 64, 0.0f, 1.0f, 90.0f, 0.0f},
        {"256 bins, 128 taps kept", 2, 8, 1 << 30, 256, 1.0f, 0.5f, 60.0f, 20.0f},
    };
    SwitchGuard guard;
    KyrHQ::VolumetricScratch scratch;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KyrHQ::HRTF_SphericalHarmonicOrder.store(c.orderSwitch);
        SyntheticSet s(c.dataOrder, c.length, c.junkFrom);
        const KYR::Vector3<float> d = directionOf(c.azimuth, c.elevation);
        Output out;
        synthesise(s.set, c.distance, c.radius, d, scratch, out);

        const bool inside = c.distance <= c.radius;
        const double alpha = inside ? M_PI / 2 : std::asin(double(c.radius) / c.distance);
        const bool smoothed = inside || alpha > 0.017453292;
        const double fade = inside ? double(c.distance) / c.radius : 1.0;
        const double w1 = smoothed ? capWeight(1, std::cos(alpha)) * fade : 1.0;
        const double w2 = smoothed ? capWeight(2, std::cos(alpha)) * fade : 1.0;
        const int usedOrder = std::min(c.orderSwitch, c.dataOrder);
        EXPECT_FLOAT_EQ(out.outsideness, float(fade));
        EXPECT_NEAR(out.coefs[0], 1.0f, 2e-6f);

        const int taps = std::min(c.length, 128);
        for (int ear = 0; ear < 2; ++ear)
        {
            const float* ir = out.ir[ear];
            for (int i = c.length; i < 128; ++i)
                ASSERT_EQ(ir[i], 0.0f) << "ear " << ear << " tap " << i;
            const std::vector<double> mag = magnitudeOf(ir, taps, c.length);
            for (int k = 0; k <= c.length / 2; ++k)
            {
                const double want = s.expected(ear, k, d, w1, w2, usedOrder >= 2);
                ASSERT_NEAR(mag[k], want, 5e-4 * want) << "ear " << ear << " bin " << k;
            }
        }
    }
}

// At the centre of the sphere every directional coefficient is exactly 0, so both ears get the
// same omnidirectional magnitude and render identically, whatever the direction.
TEST(VolumetricHRTF, AtTheCentreBothEarsAreTheSame)
{
    SyntheticSet s(8, 256);
    KyrHQ::VolumetricScratch scratch;
    for (float azimuth : {0.0f, 45.0f, 90.0f, -135.0f})
    {
        Output out;
        synthesise(s.set, 0.0f, 0.7f, directionOf(azimuth, 25.0f), scratch, out);
        EXPECT_EQ(out.outsideness, 0.0f);
        for (int i = 1; i < 81; ++i)
            ASSERT_EQ(out.coefs[i], 0.0f) << "azimuth " << azimuth << " ACN " << i;
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(out.left[i], out.right[i]) << "azimuth " << azimuth << " tap " << i;
        const std::vector<double> mag = magnitudeOf(out.left, 128, 256);
        for (int k = 0; k <= 128; ++k)
            ASSERT_NEAR(mag[k], s.A(k), 5e-4 * s.A(k)) << "azimuth " << azimuth << " bin " << k;
    }
}

// A spectrum length the transform cannot take gives silent taps in both ears, with the
// coefficients and outsideness still written; the scratch recovers with the next usable length.
TEST(VolumetricHRTF, UnusableSpectrumLengthGivesSilence)
{
    KyrHQ::VolumetricScratch scratch;
    for (int length : {0, 8, 40, 112, 8112})
    {
        SyntheticSet s(1, length);
        Output out;
        synthesise(s.set, 2.0f, 1.0f, directionOf(30.0f, 0.0f), scratch, out);
        EXPECT_EQ(out.outsideness, 1.0f) << length;
        EXPECT_NEAR(out.coefs[0], 1.0f, 2e-6f) << length;
        for (int i = 0; i < 128; ++i)
        {
            ASSERT_EQ(out.left[i], 0.0f) << "length " << length << " tap " << i;
            ASSERT_EQ(out.right[i], 0.0f) << "length " << length << " tap " << i;
        }
        EXPECT_EQ(scratch.length(), 0) << length;
        // Asked again, the same length is refused without a new setup.
        EXPECT_EQ(scratch.refusedLength(), length);
        EXPECT_FALSE(scratch.prepare(length)) << length;
        EXPECT_EQ(scratch.length(), 0) << length;
    }
    SyntheticSet good(1, 64);
    Output out;
    synthesise(good.set, 2.0f, 1.0f, directionOf(30.0f, 0.0f), scratch, out);
    EXPECT_EQ(scratch.length(), 64);
    EXPECT_EQ(scratch.refusedLength(), 0);
    EXPECT_NEAR(magnitudeOf(out.left, 64, 64)[0], good.A(0), 1e-4);
}

// Widening a source to the side averages each ear's field over more directions, which draws the
// ears together: the level difference shrinks, the interaural coherence of rendered noise rises,
// and inside the sphere both keep going until the ears are alike at the centre.
TEST(VolumetricHRTF, GrowingRadiusDrawsTheEarsTogether)
{
    SyntheticSet s(2, 256);
    KyrHQ::VolumetricScratch scratch;
    const std::vector<float> in = kyrtest::noise(8192, 12345);
    const KYR::Vector3<float> d = directionOf(60.0f, 0.0f);
    double previousCoherence = 0.0, previousLevelDifference = 1e9;
    // Distance 1 throughout; radii past 1 put the listener inside, ever nearer the centre.
    for (float radius : {0.0f, 0.3f, 0.6f, 0.9f, 1.5f, 4.0f, 1e6f})
    {
        Output out;
        synthesise(s.set, 1.0f, radius, d, scratch, out);
        const std::vector<double> l = render(in, out.left, 128), r = render(in, out.right, 128);
        double el = 0, er = 0;
        for (size_t i = 0; i < l.size(); ++i)
        {
            el += l[i] * l[i];
            er += r[i] * r[i];
        }
        const double levelDifference = 10 * std::log10(er / el); // the source is on the right
        const double coherence = interauralCoherence(l, r);
        EXPECT_GT(levelDifference, -1e-3) << radius;
        EXPECT_LT(levelDifference, previousLevelDifference) << radius;
        EXPECT_GT(coherence, previousCoherence) << radius;
        previousLevelDifference = levelDifference;
        previousCoherence = coherence;
    }
    EXPECT_LT(previousLevelDifference, 1e-3);
    EXPECT_GT(previousCoherence, 0.99999);
}

// Through an HRTF effect: a source with a radius renders the synthesised pair at the overall level
// with the interaural delays of its outsideness, without resampling; with the mode switched off or
// without a radius the data set's point responses play instead.
TEST(VolumetricHRTF, EffectRendersTheSynthesisedPair)
{
    struct Case
    {
        const char* name;
        KYR::Vector3f position;
        float radius;
        bool modeOn;
    };
    const Case cases[] = {
        {"outside the sphere", {1.7320508f, 0.0f, 1.0f}, 0.5f, true},
        {"inside the sphere", {0.3f, 0.1f, 0.2f}, 1.0f, true},
        {"at the centre", {0.005f, 0.0f, 0.0f}, 1.0f, true},
        {"mode off", {1.7320508f, 0.0f, 1.0f}, 0.5f, false},
        {"no radius", {1.7320508f, 0.0f, 1.0f}, 0.0f, true},
    };
    SwitchGuard guard;
    const std::vector<float> in = kyrtest::noise(8192, kyrtest::kRigSeed, kyrtest::kRigLevel);
    const size_t settled = 1024; // past the first block and the largest delay
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kyrtest::Rig rig(512, false);
        SyntheticSet s(8, 256);
        // The point responses of the rig's flat set, for the paths that do not synthesise.
        const HRTFDataSet& flat = rig.flat.set;
        s.set.Header.ElevationCount = flat.Header.ElevationCount;
        s.set.AzimuthCounts = flat.AzimuthCounts;
        s.set.HRTFData = flat.HRTFData;
        s.set.Delays = flat.Delays;
        int index = -1;
        ASSERT_EQ(rig.context->hrtfManager.registerDataSet(&s.set, &index), KyrHQ_SUCCESS);
        ASSERT_EQ(rig.context->hrtfManager.setDataSetIndex(index), KyrHQ_SUCCESS);
        KyrHQ::HRTF_ModeSHMangitudeEnabled.store(c.modeOn);

        auto effect = rig.makeEffect();
        effect->mNFdist = 0.0f;
        effect->mRadius = c.radius;
        const kyrtest::Stereo out = kyrtest::render(*effect, in, 512, c.position);

        const KYR::Vector3f relative =
            rig.context->listener.transform(c.position, KyrHQ::ListenerTransformMode_Normal);
        float distance = 0, azimuth = 0, elevation = 0;
        KyrHQ::vectorToDistanceAndAngles(relative, &distance, &azimuth, &elevation);
        Output expected;
        const bool volumetric = c.modeOn && c.radius > 0.0f;
        if (volumetric)
        {
            KyrHQ::VolumetricScratch scratch;
            synthesise(s.set, distance, c.radius, directionOf(azimuth, elevation), scratch, expected);
        }
        else
        {
            // The flat set's responses are single impulses of a closed-form level.
            ASSERT_NEAR(azimuth, 60.0f, 1e-3f);
            expected.outsideness = 1.0f;
            for (int i = 0; i < 128; ++i)
                expected.left[i] = expected.right[i] = 0.0f;
            expected.left[0] = kyrtest::FlatSet::earGain(60.0f, 0);
            expected.right[0] = kyrtest::FlatSet::earGain(60.0f, 1);
        }
        int delays[2];
        KyrHQ::getITD(relative, rig.context->snowmanConfig, 48000, expected.outsideness, delays);
        if (c.radius < distance) // a source on the right reaches the right ear first
        {
            EXPECT_GT(delays[0], delays[1]);
        }

        if (distance < 0.01f) // both ears alike, level and delay
        {
            EXPECT_EQ(out.left, out.right);
        }

        const std::vector<double> ref[2] = {render(in, expected.left, 128), render(in, expected.right, 128)};
        const std::vector<float>* got[2] = {&out.left, &out.right};
        for (int ear = 0; ear < 2; ++ear)
        {
            double worst = 0, peak = 0;
            for (size_t n = settled; n < in.size(); ++n)
            {
                const double want = 0.4 * ref[ear][n - size_t(delays[ear])];
                worst = std::max(worst, std::fabs((*got[ear])[n] - want));
                peak = std::max(peak, std::fabs(want));
            }
            EXPECT_LT(worst, 1e-4 * peak) << "ear " << ear;
        }
    }
}

// The built-in measurements: a narrow source on the right is clearly louder on the right; as it
// widens the interaural coherence of rendered noise rises, and at the centre the ears are alike.
TEST(VolumetricHRTF, BuiltinSetRendersPlausibly)
{
    kyrtest::Rig rig(512, false);
    const HRTFDataSet& set = rig.context->hrtfManager.currentDataSet();
    ASSERT_NE(set.HRTFSphericalHarmonicMagnitudeData, nullptr);
    KyrHQ::VolumetricScratch scratch;
    const std::vector<float> in = kyrtest::noise(8192, 12345);
    double previousCoherence = 0.0, levelDifference = 0.0, coherence = 0.0;
    // Distance 2; the last two radii put the listener inside, the last one at the centre.
    for (float radius : {0.05f, 0.5f, 1.0f, 1.5f, 1.9f, 4.0f, 1e6f})
    {
        Output out;
        synthesise(set, 2.0f, radius, directionOf(90.0f, 0.0f), scratch, out);
        const std::vector<double> l = render(in, out.left, 128), r = render(in, out.right, 128);
        double el = 0, er = 0;
        for (size_t i = 0; i < l.size(); ++i)
        {
            el += l[i] * l[i];
            er += r[i] * r[i];
        }
        ASSERT_TRUE(std::isfinite(el) && std::isfinite(er) && el > 0) << radius;
        levelDifference = 10 * std::log10(er / el);
        coherence = interauralCoherence(l, r);
        if (radius == 0.05f)
        {
            EXPECT_GT(levelDifference, 6.0);
        }
        EXPECT_GT(coherence, previousCoherence) << radius;
        previousCoherence = coherence;
    }
    EXPECT_LT(std::fabs(levelDifference), 0.5);
    EXPECT_GT(coherence, 0.999);
}
