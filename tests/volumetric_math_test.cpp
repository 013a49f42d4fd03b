// Volumetric-source kernels: the cap integral against numerical integration, the cap smoothing of
// direction coefficients, the logarithm and magnitude/phase kernels on aligned and unaligned arrays,
// the FFT scratch and the cepstral minimum-phase step.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "KYRAudio_VolumetricMath.h"
#include "Research/SH.h"
#include "support/legendre.h"

namespace
{
using KyrHQ::complex;

using kyrtest::legendre;

// Simpson's rule of P_l(z) (z - c)/2 over [c, 1], divided by (1 - c)^2.
double capIntegralNumeric(int l, double c)
{
    // Simpson's rule needs an even number of intervals; with 2000 the weights run 1, 4, 2, ..., 4,
    // 1.
    const int n = 2000;
    const double h = (1.0 - c) / n;
    double sum = 0;
    for (int i = 0; i <= n; ++i)
    {
        const double z = c + i * h;
        const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
        sum += w * legendre(l, z) * (z - c) / 2;
    }
    // Requires c < 1. For l = 0 the integral is (1 - c)^2 / 4, so the quotient is 1/4 for every
    // cap; that is why the tests multiply by 4 to get a weight.
    return sum * h / 3 / ((1 - c) * (1 - c));
}

TEST(CapIntegral, MatchesNumericalIntegration)
{
    for (double degrees : {1.5, 5.0, 20.0, 45.0, 70.0, 90.0})
    {
        // Both sides receive this same float c. At 1.5 degrees 1 - c is only about 3.4e-4, so a
        // separately computed cosine would add a visible rounding difference.
        const float c = std::cos(float(degrees * M_PI / 180.0));
        for (int l = 0; l <= 8; ++l)
            EXPECT_NEAR(KyrHQ::shSphereIntegral<float>(l, c), capIntegralNumeric(l, c), 2e-4)
                << "l " << l << " cap " << degrees << " degrees";
    }
}

TEST(CapIntegral, KnownWeights)
{
    // The weight of degree l is 4 I(l): 1 for degree 0 at every cap; a hemisphere weighs degree 1 by
    // 2/3 and degree 2 by 1/4.
    for (float c : {0.99f, 0.5f, 0.0f, -4.371139e-8f})
        EXPECT_NEAR(4 * KyrHQ::shSphereIntegral<float>(0, c), 1.0f, 1e-6f);
    // The float nearest to pi/2 gives a cosine of about -4.4e-8, not zero. For c = 0 the integrals
    // are 1/6 for degree 1 and 1/16 for degree 2, hence 2/3 and 1/4 after the factor 4.
    const float hemisphere = std::cos(1.5707964f);
    EXPECT_NEAR(4 * KyrHQ::shSphereIntegral<float>(1, hemisphere), 2.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(4 * KyrHQ::shSphereIntegral<float>(2, hemisphere), 0.25f, 1e-6f);
}

class CapSmoothing : public ::testing::Test
{
protected:
    static const int kOrder = 8;
    static const int kCount = (kOrder + 1) * (kOrder + 1);
    // Fills all 81 coefficients, so the buffer must hold kCount floats. The direction has unit
    // length: 0.36 + 0.64 = 1.
    void direction(float* coefs)
    {
        KyrHQ::CalculateAmbisonicCoefs(kOrder, KYR::Vector3<float>(0.6f, 0.0f, 0.8f), coefs);
    }
};

TEST_F(CapSmoothing, TinyCapLeavesCoefficientsExactlyAlone)
{
    float plain[kCount], smoothed[kCount];
    direction(plain);
    direction(smoothed);
    // A start value that no expected result equals, so the check for 1 proves that the call wrote
    // it.
    float outsideness = -1;
    // asin(0.017 / 1) is just under one degree.
    KyrHQ::smoothCoefficientsOverCap(kOrder, 1.0f, 0.017f, smoothed, &outsideness);
    EXPECT_EQ(outsideness, 1.0f);
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(smoothed[i], plain[i]) << "ACN " << i;
}

TEST_F(CapSmoothing, NoRadiusLeavesEverythingUntouched)
{
    float plain[kCount], smoothed[kCount];
    direction(plain);
    direction(smoothed);
    float outsideness = -1;
    KyrHQ::smoothCoefficientsOverCap(kOrder, 1.0f, 0.0f, smoothed, &outsideness);
    // With radius zero the output parameter is not written either: the start value survives, so a
    // caller has to initialise it.
    EXPECT_EQ(outsideness, -1.0f);
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(smoothed[i], plain[i]);
}

TEST_F(CapSmoothing, WiderCapsWeighDirectionalDegreesLess)
{
    float plain[kCount];
    direction(plain);
    // Degrees start from the unsmoothed weight 1, so even the smallest radius has to lower them.
    std::vector<float> previous(kOrder + 1, 1.0f);
    // The radii must stay in ascending order, because each weight is compared with that of the
    // radius before. The smallest, 0.05, spans about 2.9 degrees, well above the cap that leaves
    // the coefficients alone.
    for (float radius : {0.05f, 0.2f, 0.5f, 0.8f, 0.99f})
    {
        float c[kCount];
        direction(c);
        float outsideness = 0;
        KyrHQ::smoothCoefficientsOverCap(kOrder, 1.0f, radius, c, &outsideness);
        EXPECT_EQ(outsideness, 1.0f);
        EXPECT_NEAR(c[0], plain[0], 2e-6f);
        // At distance 1 the sine of the cap's half angle is the radius itself. Radius 0.8 gives a
        // cosine of 0.6, and the degree 1 weight is then (2 + 0.6) / 3, about 0.867.
        const float cosAlpha = std::cos(std::asin(radius));
        for (int l = 1; l <= 2; ++l)
        {
            // m = l is non-zero for this direction; every coefficient of a degree shares the weight.
            const int i = l * l + 2 * l;
            // The smoothed array started as a copy of the plain one, so the quotient isolates the
            // weight. The indices used are 3 for degree 1 and 8 for degree 2.
            const float weight = c[i] / plain[i];
            EXPECT_NEAR(weight, 4 * capIntegralNumeric(l, cosAlpha), 1e-4)
                << "radius " << radius << " l " << l;
            EXPECT_LT(weight, previous[l]) << "radius " << radius << " l " << l;
            previous[l] = weight;
        }
    }
}

TEST_F(CapSmoothing, InsideTheSphereDirectionalTermsFadeTowardsTheCentre)
{
    float plain[kCount];
    direction(plain);
    struct Case
    {
        float distance, radius;
    };
    // The ratios are 0, 0.25, 0.75 and 1. At the centre every directional term has to vanish; on
    // the surface the full hemispherical weight applies, which is also the limit of the cap seen
    // from outside.
    for (const Case& k : {Case{0.0f, 2.0f}, Case{0.5f, 2.0f}, Case{1.5f, 2.0f}, Case{2.0f, 2.0f}})
    {
        float c[kCount];
        direction(c);
        float outsideness = -1;
        KyrHQ::smoothCoefficientsOverCap(kOrder, k.distance, k.radius, c, &outsideness);
        const float ratio = k.distance / k.radius;
        EXPECT_FLOAT_EQ(outsideness, ratio);
        EXPECT_NEAR(c[0], 1.0f, 2e-6f);
        // Hemispherical weights times distance / radius.
        for (int l = 1; l <= kOrder; ++l)
        {
            // For odd degrees from 3 upwards this weight is zero, since P_l is orthogonal to z;
            // degree 1 keeps 2/3.
            const double w = 4 * capIntegralNumeric(l, 0.0);
            for (int i = l * l; i <= l * l + 2 * l; ++i)
                EXPECT_NEAR(c[i], plain[i] * w * ratio, 2e-4) << "d " << k.distance << " ACN " << i;
        }
    }
}

TEST(VolumetricSwitches, DefaultsAndClampedOrder)
{
    // These checks read shared settings, so they hold only while nothing has stored another value
    // earlier in the process.
    EXPECT_EQ(KyrHQ::HRTF_SphericalHarmonicOrder.load(), 8);
    EXPECT_TRUE(KyrHQ::HRTF_ModeSHMangitudeEnabled.load());
    struct Case
    {
        int stored, dataSetOrder, used;
    };
    // The order used is the smallest of the stored value, the data set's order and 8, but at least
    // 0: stored 12 with data order 9 gives 8, and stored 5 with data order 3 gives 3.
    const Case cases[] = {{8, 9, 8}, {12, 9, 8}, {5, 3, 3}, {2, 9, 2}, {0, 4, 0}, {-1, 4, 0}, {-1000, 9, 0}};
    for (const Case& c : cases)
    {
        KyrHQ::HRTF_SphericalHarmonicOrder.store(c.stored);
        EXPECT_EQ(KyrHQ::volumetricOrder(c.dataSetOrder), c.used) << "stored " << c.stored;
    }
    // Puts the default back, because the setting outlives this test.
    KyrHQ::HRTF_SphericalHarmonicOrder.store(8);
}

// Arrays with room for an offset of one float, so the same data can sit aligned and unaligned.
struct Buffers
{
    std::vector<float> magnitudeStore, spectrumStore;
    float* magnitude;
    complex* spectrum;
    // Rounding up to 16 bytes skips at most three floats and the deliberate offset takes one or
    // two more, so the eight spare floats suffice. The pointers refer to this object's own
    // vectors; a copy would still point into the source.
    Buffers(int length, bool aligned) : magnitudeStore(length + 8), spectrumStore(2 * length + 8)
    {
        float* m = magnitudeStore.data();
        while (reinterpret_cast<uintptr_t>(m) % 16)
            ++m;
        float* s = spectrumStore.data();
        while (reinterpret_cast<uintptr_t>(s) % 16)
            ++s;
        // A complex array must stay float-aligned; one float of offset breaks 16-byte alignment.
        magnitude = aligned ? m : m + 1;
        spectrum = reinterpret_cast<complex*>(aligned ? s : s + 2);
    }
};

TEST(AbsLog, AlignedAndUnalignedGiveTheLogarithmOfTheMagnitude)
{
    // The lengths leave remainders 0, 1 and 3 modulo 4, so whole groups of four and leftover
    // elements are both covered.
    for (int length : {1, 3, 4, 7, 8, 13, 16, 129})
        for (bool aligned : {true, false})
        {
            Buffers b(length, aligned);
            for (int i = 0; i < length; ++i)
            {
                // Magnitudes run from 1.7e-5 to 1.7e5 and every third value is negative, so a
                // missing absolute value would show.
                b.magnitude[i] = (i % 3 == 0 ? -1.0f : 1.0f) * std::pow(10.0f, float(i % 11) - 5.0f) * 1.7f;
                b.spectrum[i] = {123.0f, 456.0f};
            }
            // Zero must give a finite result: the smallest normal float is added before the
            // logarithm, which yields about -87.3.
            if (length > 2) b.magnitude[2] = 0.0f;
            KyrHQ::absLog(b.magnitude, b.spectrum, length);
            for (int i = 0; i < length; ++i)
            {
                const double expected = std::log(std::fabs(double(b.magnitude[i])) + 1.1754944e-38);
                EXPECT_NEAR(b.spectrum[i].re, expected, 4e-7 * std::fabs(expected) + 1e-7)
                    << "length " << length << " aligned " << aligned << " i " << i;
                // Only the real part may change; the imaginary part must keep its marker value.
                EXPECT_EQ(b.spectrum[i].im, 456.0f);
            }
        }
}

TEST(MagPhaseToComplex, AlignedAndUnalignedFollowTheDefinition)
{
    for (int length : {6, 7, 8, 12, 16, 24, 64})
        for (bool aligned : {true, false})
        {
            Buffers b(length, aligned);
            // Bins above half read their mirror image. Length 7 has half = 3, so bins 4, 5 and 6
            // use magnitudes 3, 2 and 1.
            const int half = length / 2;
            for (int i = 0; i <= half; ++i)
                b.magnitude[i] = 0.5f + 0.1f * i;
            for (int i = half + 1; i < length; ++i)
                b.magnitude[i] = 1e6f; // never read: the upper half is mirrored
            std::vector<float> phase(length);
            for (int k = 0; k < length; ++k)
            {
                // After scaling, the phases reach from about -10.5 to 8 radians, beyond one turn,
                // so the kernel must cope with angles outside -pi to pi. The separate copy is
                // needed because the call overwrites the phase held in the imaginary part.
                phase[k] = 37.0f * std::sin(1.3f * k) - 5.0f;
                b.spectrum[k] = {999.0f, phase[k]};
            }
            const float scale = 0.25f;
            KyrHQ::magPhaseToComplexInPlace(b.spectrum, b.magnitude, scale, length);
            for (int k = 0; k < length; ++k)
            {
                const double m = b.magnitude[k <= half ? k : length - k];
                const double p = double(scale * phase[k]);
                EXPECT_NEAR(b.spectrum[k].re, m * std::cos(p), 1e-6 * m) << "length " << length << " k " << k;
                EXPECT_NEAR(b.spectrum[k].im, m * std::sin(p), 1e-6 * m) << "length " << length << " k " << k;
            }
        }
}

TEST(VolumetricScratch, RefusesLengthsTheComplexTransformCannotTake)
{
    // 100 is not a multiple of 16, and 112 is 16 times 7, whereas the accepted lengths have no
    // prime factors but 2, 3 and 5. 16384 is a power of two, so it is refused for its size.
    for (int length : {0, -16, 8, 100, 112, 8096, 8112, 16384})
    {
        EXPECT_FALSE(KyrHQ::isUsableSpectrumLength(length)) << length;
        KyrHQ::VolumetricScratch s;
        EXPECT_FALSE(s.prepare(length)) << length;
        EXPECT_EQ(s.length(), 0);
        EXPECT_EQ(s.magnitude(), nullptr);
    }
    for (int length : {16, 48, 64, 80, 256, 1024, 7680})
    {
        EXPECT_TRUE(KyrHQ::isUsableSpectrumLength(length)) << length;
        KyrHQ::VolumetricScratch s;
        EXPECT_TRUE(s.prepare(length)) << length;
        EXPECT_EQ(s.length(), length);
    }
}

TEST(VolumetricScratch, ReallocatesOnlyWhenTheLengthChanges)
{
    KyrHQ::VolumetricScratch s;
    ASSERT_TRUE(s.prepare(256));
    float* first = s.magnitude();
    ASSERT_TRUE(s.prepare(256));
    // An unchanged pointer shows that preparing the same length again kept the buffer.
    EXPECT_EQ(s.magnitude(), first);
    ASSERT_TRUE(s.prepare(64));
    EXPECT_EQ(s.length(), 64);
    // A refused length leaves nothing behind to be used by mistake.
    EXPECT_FALSE(s.prepare(100));
    EXPECT_EQ(s.length(), 0);
    // A refusal is not final: the same object can be prepared again.
    ASSERT_TRUE(s.prepare(128));
}

std::vector<double> magnitudeOf(const std::vector<double>& h, int n)
{
    std::vector<double> mag(n);
    for (int k = 0; k < n; ++k)
    {
        std::complex<double> sum = 0;
        for (size_t i = 0; i < h.size(); ++i)
            sum += h[i] * std::polar(1.0, -2.0 * M_PI * k * double(i) / n);
        // A direct sum rather than a fast transform, so the expected values do not depend on the
        // code under test.
        mag[k] = std::abs(sum);
    }
    return mag;
}

TEST(MinimumPhase, FlatMagnitudeGivesAUnitImpulse)
{
    for (int n : {64, 256})
    {
        KyrHQ::VolumetricScratch s;
        ASSERT_TRUE(s.prepare(n));
        for (int i = 0; i < n; ++i)
            s.magnitude()[i] = 1.0f;
        // A magnitude of 1 has logarithm 0, so the cepstrum is zero and its exponential is a flat
        // spectrum, the transform of a unit impulse. For n = 64 the output is longer than the
        // transform.
        float ir[128];
        s.minimumPhaseResponse(ir, 128);
        EXPECT_NEAR(ir[0], 1.0f, 1e-5f);
        for (int i = 1; i < 128; ++i)
            EXPECT_NEAR(ir[i], 0.0f, 1e-5f) << "n " << n << " tap " << i;
    }
}

TEST(MinimumPhase, KeepsTheMagnitudeAndPutsTheEnergyFirst)
{
    // A mixed-phase response (zeros inside and outside the unit circle) with its peak late.
    const std::vector<double> h = {0.05, -0.1, 0.2, 0.15, -0.3, 1.0, 0.4, -0.25, 0.1, 0.05};
    for (int n : {64, 256})
    {
        const std::vector<double> mag = magnitudeOf(h, n);
        KyrHQ::VolumetricScratch s;
        ASSERT_TRUE(s.prepare(n));
        for (int i = 0; i < n; ++i)
            s.magnitude()[i] = float(mag[i]);
        float ir[128];
        // Marker values, so that the zeros expected past tap n must have been written by the call.
        for (float& v : ir)
            v = 99.0f;
        s.minimumPhaseResponse(ir, 128);
        for (int i = n; i < 128; ++i)
            EXPECT_EQ(ir[i], 0.0f) << "tap " << i;

        // For n = 256 only the first 128 taps are available, so the magnitude comparison also
        // depends on the remaining tail being small.
        const int taps = n < 128 ? n : 128;
        std::vector<double> out(ir, ir + taps);
        const std::vector<double> outMag = magnitudeOf(out, n);
        for (int k = 0; k <= n / 2; ++k)
            EXPECT_NEAR(outMag[k], mag[k], 0.01 * mag[k] + 1e-3) << "n " << n << " bin " << k;

        // Of all responses with this magnitude the minimum-phase one has the most energy in every
        // leading stretch of taps.
        double eMin = 0, eOrig = 0;
        for (size_t i = 0; i < h.size(); ++i)
        {
            eMin += out[i] * out[i];
            eOrig += h[i] * h[i];
            EXPECT_GE(eMin, eOrig - 1e-3) << "n " << n << " first " << i + 1 << " taps";
        }
        // By now eOrig is the total energy, about 1.4, so tap 0 alone must hold more than 0.7; in
        // the original response it holds 0.0025.
        EXPECT_GT(out[0] * out[0], 0.5 * eOrig) << "n " << n;
    }
}
} // namespace
