// HRIR lookup, interpolation, resampling and interaural delay, against a tiny synthetic data set,
// plain-loop references and closed forms.
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_HRTFContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace KyrHQ;

namespace
{
const double kPi = 3.14159265358979323846;

// Three rings at -45, 0 and +45 degrees holding 1, 5 and 3 directions (9 responses). Ear e of
// response i is a unit impulse at tap 2i + e, so every response and ear is told apart by its tap.
struct SyntheticSet
{
    // Kept exactly as passed in, zero and negative entries included, because the header's ring
    // count and the ring table are taken from it. This is how a test hands a malformed table to
    // the lookup.
    std::vector<int32_t> counts;
    // Tap t of ear e of response i sits at (i * 2 + e) * taps + t. With 128 taps, ear 1 of
    // response 3 starts at 7 * 128 = 896.
    std::vector<float> data;
    std::vector<int32_t> delays;
    // Holds raw pointers into the three vectors above. A copied SyntheticSet would still point at
    // the vectors of the source object, and a resize that reallocates one of them would leave its
    // pointer dangling.
    HRTFDataSet set;
    int taps;

    // The elevation limits go into the header unchecked, so a test can pass NaN, infinite or
    // reversed ones. With smooth set, the impulses are replaced by dense decaying tones, for tests
    // where each tap has to contribute.
    explicit SyntheticSet(uint32_t rate = 48000, std::vector<int32_t> azimuthCounts = {1, 5, 3},
                          float emin = -45.0f, float emax = 45.0f, bool smooth = false)
        : counts(azimuthCounts)
    {
        // Header fields that are not assigned below read as zero instead of stack contents.
        memset(&set, 0, sizeof(set));
        // The product is formed in 64 bits, so a large rate can't wrap before the division. The
        // division truncates: 16000 * 128 / 48000 = 42.67 gives 42 taps, and 48000 gives 128.
        taps = static_cast<int>(rate * 128ull / 48000);
        int total = 0;
        // Only positive counts get storage: {1, 5, -4} holds 6 responses and {1, 0, 3} holds 4.
        // The lookup has to arrive at the same total to stay inside the data.
        for (int c : counts)
            total += c > 0 ? c : 0;
        data.assign(static_cast<size_t>(total) * 2 * taps, 0.0f);
        delays.assign(static_cast<size_t>(total) * 2, 0);
        for (int i = 0; i < total; ++i)
            for (int e = 0; e < 2; ++e)
            {
                // The largest set used with the default rings has 9 responses, so the last impulse
                // is at tap 2 * 8 + 1 = 17, which fits even the 42 taps of a 16000 Hz set.
                data[(i * 2 + e) * taps + tapOf(i, e)] = 1.0f;
                // Decaying tones instead: phases away from the +-pi branch cut, where float and
                // double spectra could pick opposite sides and an unwrapped blend would differ.
                for (int t = 0; smooth && t < taps; ++t)
                    data[(i * 2 + e) * taps + t] =
                        static_cast<float>(std::exp(-0.08 * t) * std::sin(0.3 * (i + 1) * t + e + 0.4));
                // 16000 Hz delays in the range of the built-in set (41 to 51) against 42 taps.
                delays[i * 2 + e] = rate == 16000 ? 41 + i + e : 3 * i + e + 1;
            }
        set.Header.SampleRate = rate;
        set.Header.ElevationMinimum = emin;
        set.Header.ElevationMaximum = emax;
        // Counts every ring, also those with no directions, so a set of three empty rings still
        // reports three.
        set.Header.ElevationCount = static_cast<int32_t>(counts.size());
        set.AzimuthCounts = counts.data();
        set.HRTFData = data.data();
        set.Delays = delays.data();
    }
    static int tapOf(int index, int ear) { return 2 * index + ear; }
    // Derived from the allocated samples and not from the ring counts, so it is the true upper
    // bound for an index even when the counts are malformed.
    int total() const { return static_cast<int>(data.size() / (2 * taps)); }
};

// Two 128-float output buffers, pre-filled with a sentinel so untouched taps show.
struct Output
{
    std::vector<float> buf[2];
    // The per-ear pointer array interpolateHRTF writes through. It refers to this object's own
    // buffers, so pass an Output by reference and don't copy it.
    float* ptr[2];
    // The impulse sets only hold 0 and 1 and the weights sum to 1, so 7 can't come out of a blend
    // of them and marks a tap that was not written.
    explicit Output(float fill = 7.0f)
    {
        for (int c = 0; c < 2; ++c)
        {
            buf[c].assign(128, fill);
            ptr[c] = buf[c].data();
        }
    }
};

InterpolationSample lookup(const HRTFDataSet& set, float az, float el, InterpolationMethod m)
{
    // The direction lookup fills the indices, ear flips and fractions. The method is stored after
    // it, so the caller's choice is what interpolateHRTF sees.
    InterpolationSample s;
    angleToIndex(set, az, el, &s);
    s.method = m;
    return s;
}

// Plain DFT of 128 samples into pffft's ordered layout: value 0 packs {DC, Nyquist}.
void plainSpectrum(const float* x, double* re, double* im)
{
    // For 128 real samples, bins 65 to 127 are the complex conjugates of bins 63 to 1, so bins 0
    // to 64 describe the whole spectrum.
    for (int k = 0; k <= 64; ++k)
    {
        double sr = 0.0, si = 0.0;
        for (int n = 0; n < 128; ++n)
        {
            sr += x[n] * std::cos(2.0 * kPi * k * n / 128.0);
            si -= x[n] * std::sin(2.0 * kPi * k * n / 128.0);
        }
        // Bins 0 and 64 of a real signal have no imaginary part, so their two real values can
        // share entry 0 and the 65 bins fit in 64 pairs.
        if (k == 0)
            re[0] = sr;
        else if (k == 64)
            im[0] = sr;
        else
        {
            re[k] = sr;
            im[k] = si;
        }
    }
}

// Unscaled inverse of the packed layout.
void plainInverse(const double* re, const double* im, double* x)
{
    for (int n = 0; n < 128; ++n)
    {
        // The Nyquist term flips sign with every sample: n = 3 subtracts im[0], n = 4 adds it.
        // Bins 1 to 63 are doubled below because each also stands for its conjugate. Forward and
        // inverse together therefore scale by 128.
        double acc = re[0] + im[0] * ((n & 1) ? -1.0 : 1.0);
        for (int k = 1; k < 64; ++k)
            acc += 2.0 * (re[k] * std::cos(2.0 * kPi * k * n / 128.0) -
                          im[k] * std::sin(2.0 * kPi * k * n / 128.0));
        x[n] = acc;
    }
}

// Slow reference of the three spectral methods for one channel.
std::vector<double> spectralReference(const SyntheticSet& s, const InterpolationSample& smp, int c)
{
    // Fraction x[0] moves between entries 0 and 1 on the lower ring, x[1] between entries 2 and 3
    // on the upper ring, and y between the rings. The four weights sum to 1.
    const double w[4] = {(1 - smp.x[0]) * (1 - smp.y), smp.x[0] * (1 - smp.y), (1 - smp.x[1]) * smp.y,
                         smp.x[1] * smp.y};
    double mag[4][64], ph[4][64];
    for (int k = 0; k < 4; ++k)
    {
        // Padded with zeros to the transform length, since a response may hold fewer than 128
        // taps.
        std::vector<float> x(128, 0.0f);
        // An entry found on the mirrored half of the circle takes its samples from the opposite
        // ear.
        const int ear = smp.flipped[k] ? 1 - c : c;
        for (int t = 0; t < s.taps; ++t)
            x[t] = s.data[(smp.indices[k] * 2 + ear) * s.taps + t];
        double re[64], im[64];
        plainSpectrum(x.data(), re, im);
        for (int v = 0; v < 64; ++v)
        {
            // Entry 0 is converted like the others although it packs two real values: its
            // magnitude is the hypotenuse of DC and Nyquist. The reference has to treat the packed
            // pair this way to be comparable with convertToMagnitudePhase.
            mag[k][v] = std::hypot(re[v], im[v]);
            ph[k][v] = std::atan2(im[v], re[v]);
        }
    }
    // The single entry whose phase PhaseTruncation uses. It depends on the two azimuth fractions
    // only, not on y, and the comparisons are strict, so a fraction of exactly 0.5 stays with the
    // lower entry.
    const int pk = (smp.x[1] > 0.5f ? 2 : 0) + (smp.x[0] > 0.5f ? 1 : 0);
    double re[64], im[64];
    for (int v = 0; v < 64; ++v)
    {
        double m = 0.0, p = 0.0;
        for (int k = 0; k < 4; ++k)
        {
            // The division by 128 makes up for the unscaled inverse at the end.
            m += w[k] * mag[k][v] / 128.0;
            // Angles are averaged as atan2 returns them, without unwrapping: 3.0 and -3.0 at equal
            // weights average to 0, not to pi. Inputs near that cut make float and double results
            // disagree.
            p += w[k] * ph[k][v];
        }
        // Only the phase differs between the spectral methods. The magnitude is the weighted mean
        // for all three, and PhaseLerp keeps the averaged phase computed above.
        if (smp.method == InterpolationMethod_PhaseTruncation)
            p = ph[pk][v];
        else if (smp.method == InterpolationMethod_NoPhase)
            p = 0.0;
        re[v] = m * std::cos(p);
        im[v] = m * std::sin(p);
    }
    std::vector<double> out(128);
    plainInverse(re, im, out.data());
    return out;
}

// The malformed-set and grid-direction tests loop over this list, so a new method is covered there
// only once it is added here.
const InterpolationMethod kAllMethods[] = {
    InterpolationMethod_ChooseNearest,   InterpolationMethod_Blend,     InterpolationMethod_BlendMinDelay,
    InterpolationMethod_PhaseTruncation, InterpolationMethod_PhaseLerp, InterpolationMethod_NoPhase};
} // namespace

// Pins the axes the other tests rely on: +z is ahead, +x is azimuth 90, and +y is elevation 90.
// Azimuth comes out between -180 and 180.
TEST(HRTFAngles, AzimuthElevationAndDistance)
{
    struct Case
    {
        KYR::Vector3f v;
        float distance, azimuth, elevation;
    };
    // The last row is so short that its azimuth is expected to be 0, where atan2 of equal x and z
    // would give 45. Its distance is still measured, as 0.00707. Straight up, where azimuth has no
    // meaning, is expected to give 0 as well.
    const Case cases[] = {
        {{0, 0, 2}, 2.0f, 0.0f, 0.0f},
        {{3, 0, 0}, 3.0f, 90.0f, 0.0f},
        {{-1, 0, 0}, 1.0f, -90.0f, 0.0f},
        {{0, 0, -1}, 1.0f, 180.0f, 0.0f},
        {{0, 1, 0}, 1.0f, 0.0f, 90.0f},
        {{1, 1, 0}, std::sqrt(2.0f), 90.0f, 45.0f},
        {{0, -1, 1}, std::sqrt(2.0f), 0.0f, -45.0f},
        {{0.005f, 0, 0.005f}, 0.0070710678f, 0.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        float d, az, el;
        vectorToDistanceAndAngles(c.v, &d, &az, &el);
        EXPECT_NEAR(d, c.distance, 1e-6f);
        EXPECT_NEAR(az, c.azimuth, 1e-4f) << c.v.x << "," << c.v.y << "," << c.v.z;
        EXPECT_NEAR(el, c.elevation, 1e-4f) << c.v.x << "," << c.v.y << "," << c.v.z;
    }
}

// Rings store only azimuths 0 to 180, so a ring of n directions has steps of 180 / (n - 1): 45
// degrees for five, 90 for three. Azimuth -90 wraps to 270 and is looked up as 90 with the ears
// exchanged: index 1 + 2 = 3 on ring 1 and 6 + 1 = 7 on ring 2. Elevation 22.5 is half of the 45
// degrees between the rings, hence y = 0.5.
TEST(HRTFLookup, RingAndAzimuthIndexing)
{
    SyntheticSet s;
    struct Case
    {
        float az, el;
        int indices[4];
        bool flipped[4];
        float x0, x1, y;
    };
    // Ring offsets: ring 0 at 0 (pole), ring 1 at 1 (0, 45, 90, 135, 180), ring 2 at 6 (0, 90, 180).
    const Case cases[] = {
        {0, 0, {1, 2, 6, 7}, {false, false, false, false}, 0, 0, 0},
        {45, 0, {2, 3, 6, 7}, {false, false, false, false}, 0, 0.5f, 0},
        {-90, 22.5f, {3, 4, 7, 8}, {true, true, true, true}, 0, 0, 0.5f},
        {270, 22.5f, {3, 4, 7, 8}, {true, true, true, true}, 0, 0, 0.5f},
        {630, 22.5f, {3, 4, 7, 8}, {true, true, true, true}, 0, 0, 0.5f},
        // At 180 degrees the second entry folds back onto the last azimuth, mirrored.
        {180, 0, {5, 5, 8, 8}, {false, true, false, true}, 0, 0, 0},
        // Below the lowest ring: the pole only, x along its one direction.
        {10, -60, {0, 0, 0, 0}, {false, false, false, false}, 10.0f / 180, 10.0f / 180, 0},
        // Above 89.99 degrees: treated as 89.99, the top ring only.
        {90, 95, {7, 8, 7, 8}, {false, false, false, false}, 0, 0, (89.99f - 45.0f) / 45.0f},
        {30, -22.5f, {0, 0, 1, 2}, {false, false, false, false}, 30.0f / 180, 30.0f / 45, 0.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "az " << c.az << " el " << c.el);
        InterpolationSample smp;
        // Entries 0 and 1 belong to the lower ring, 2 and 3 to the upper one. All four are filled
        // even where y is 0 and the upper pair has no weight.
        angleToIndex(s.set, c.az, c.el, &smp);
        for (int k = 0; k < 4; ++k)
        {
            EXPECT_EQ(smp.indices[k], c.indices[k]) << k;
            EXPECT_EQ(smp.flipped[k], c.flipped[k]) << k;
        }
        EXPECT_NEAR(smp.x[0], c.x0, 1e-5f);
        EXPECT_NEAR(smp.x[1], c.x1, 1e-5f);
        EXPECT_NEAR(smp.y, c.y, 1e-4f);
    }
}

// Runs each of the 11 sets against each of the 10 directions and all six methods, 660
// combinations, first checking the lookup and then feeding its result to the interpolation.
TEST(HRTFLookup, MalformedSetsNeverIndexOutsideTheirResponses)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        std::vector<int32_t> counts;
        float emin, emax;
    };
    const Case sets[] = {
        {{1, 5, 3}, -45, 45}, {{1, 0, 3}, -45, 45}, {{1, 5, -4}, -45, 45}, {{0, 0, 0}, -45, 45},
        {{-2}, -45, 45},      {{1, 5, 3}, nan, 45}, {{1, 5, 3}, -45, nan}, {{1, 5, 3}, -inf, inf},
        {{1, 5, 3}, 45, -45}, {{4}, 0, 0},          {{}, -45, 45},
    };
    const float angles[][2] = {{0, 0},      {-90, 10},  {180, 45},  {359.9f, -89}, {1e30f, 0},
                               {-1e30f, 0}, {nan, nan}, {inf, inf}, {-inf, -inf},  {90, 89.99f}};
    for (const Case& c : sets)
    {
        // The data vector holds exactly the responses of the positive counts, so an index at or
        // above total() would read past its end.
        SyntheticSet s(48000, c.counts, c.emin, c.emax);
        for (const auto& a : angles)
            for (InterpolationMethod m : kAllMethods)
            {
                InterpolationSample smp = lookup(s.set, a[0], a[1], m);
                for (int k = 0; k < 4; ++k)
                {
                    // Sets without a single response, such as {0, 0, 0}, {-2} and the empty one,
                    // have no valid index. The lookup reports -1 for them, and interpolateHRTF
                    // below has to accept that.
                    if (s.total() > 0)
                    {
                        EXPECT_GE(smp.indices[k], 0);
                        EXPECT_LT(smp.indices[k], s.total());
                    }
                    else
                        EXPECT_EQ(smp.indices[k], -1);
                }
                // Every comparison with NaN is false, so these two range checks also reject a NaN
                // fraction.
                for (float v : {smp.x[0], smp.x[1], smp.y})
                {
                    EXPECT_GE(v, 0.0f);
                    EXPECT_LE(v, 1.0f);
                }
                Output out;
                interpolateHRTF(s.set, smp, out.ptr, 0, 1);
                for (int ch = 0; ch < 2; ++ch)
                    for (float v : out.buf[ch])
                        ASSERT_TRUE(std::isfinite(v));
            }
    }
}

// On a grid point the weights are 1, 0, 0, 0, so a method has nothing to mix and must return the
// stored response, apart from what the method itself does to delay or phase.
TEST(HRTFInterpolation, GridDirectionReproducesItsResponseForEveryMethod)
{
    SyntheticSet s;
    // Response 3 is ring 1 at azimuth 90; its mirror at -90 exchanges the ears.
    const int index = 3;
    for (float az : {90.0f, -90.0f})
        for (InterpolationMethod m : kAllMethods)
        {
            SCOPED_TRACE(testing::Message() << "az " << az << " method " << m);
            InterpolationSample smp = lookup(s.set, az, 0.0f, m);
            // The expected arrays are built for response 3. With another index the comparisons
            // below would mean nothing, so the test stops here.
            ASSERT_EQ(smp.indices[0], index);
            Output out;
            interpolateHRTF(s.set, smp, out.ptr, 0, 1);
            for (int c = 0; c < 2; ++c)
            {
                const int ear = az < 0 ? 1 - c : c;
                std::vector<double> expected(128, 0.0);
                // NoPhase moves the energy away from the impulse's tap, so its expectation comes
                // from the slow reference. Blend adds the onset delay: response 3 has delays 10
                // and 11, which puts its impulses at taps 6 + 10 = 16 and 7 + 11 = 18. The other
                // methods leave them at 6 and 7.
                if (m == InterpolationMethod_NoPhase)
                    expected = spectralReference(s, smp, c);
                else if (m == InterpolationMethod_Blend)
                    expected[SyntheticSet::tapOf(index, ear) + s.delays[index * 2 + ear]] = 1.0;
                else
                    expected[SyntheticSet::tapOf(index, ear)] = 1.0;
                // The time-domain methods must match exactly, while the spectral ones pass through
                // a transform and back and get a tolerance. The comparison relies on the spectral
                // methods coming last in the enum, starting with PhaseTruncation.
                const float tol = m >= InterpolationMethod_PhaseTruncation ? 2e-5f : 0.0f;
                for (int t = 0; t < 128; ++t)
                    ASSERT_NEAR(out.buf[c][t], expected[t], tol) << "channel " << c << " tap " << t;
            }
        }
}

// Each response has its impulse at its own tap, so the output shows every weight separately.
// Without delays the left ear has 0.25, 0.25, 0.375 and 0.125 at taps 2, 4, 12 and 14. With delays
// of 4, 7, 19 and 22 the same weights move to taps 6, 11, 31 and 36.
TEST(HRTFInterpolation, BilinearWeightsOfTheFourNeighbours)
{
    SyntheticSet s;
    // Azimuth 22.5 lies halfway between 0 and 45 on ring 1 and a quarter of the way from 0 to 90
    // on ring 2; elevation 22.5 lies halfway between the rings.
    InterpolationSample smp = lookup(s.set, 22.5f, 22.5f, InterpolationMethod_BlendMinDelay);
    const int idx[4] = {1, 2, 6, 7};
    const float weight[4] = {0.5f * 0.5f, 0.5f * 0.5f, 0.75f * 0.5f, 0.25f * 0.5f};
    for (InterpolationMethod m : {InterpolationMethod_BlendMinDelay, InterpolationMethod_Blend})
    {
        // The lookup result is reused for both methods, since indices and fractions depend on the
        // direction alone.
        smp.method = m;
        Output out;
        interpolateHRTF(s.set, smp, out.ptr, 0, 1);
        for (int c = 0; c < 2; ++c)
        {
            std::vector<float> expected(128, 0.0f);
            for (int k = 0; k < 4; ++k)
            {
                const int shift = m == InterpolationMethod_Blend ? s.delays[idx[k] * 2 + c] : 0;
                expected[SyntheticSet::tapOf(idx[k], c) + shift] += weight[k];
            }
            for (int t = 0; t < 128; ++t)
                EXPECT_FLOAT_EQ(out.buf[c][t], expected[t])
                    << "method " << m << " channel " << c << " tap " << t;
        }
    }
}

// The two blends of dense responses against the weighted sum in entry order (Blend adding each
// entry at its onset delay), bit for bit: 128 and 42 taps, directions on both halves, between
// rings, at a pole and on the grid, for both ears and for one.
TEST(HRTFInterpolation, BlendsSumTheWeightedEntriesInOrder)
{
    struct Case
    {
        uint32_t rate;
        float azimuth, elevation;
        int firstChan, lastChan;
    };
    const Case cases[] = {
        {48000, 22.5f, 22.5f, 0, 1},  {48000, -117.0f, 9.0f, 0, 1}, {48000, 180.0f, -30.0f, 0, 1},
        {48000, 61.0f, 80.0f, 1, 1},  {48000, -0.5f, -60.0f, 0, 0}, {48000, 45.0f, 0.0f, 0, 1},
        {16000, 22.5f, 22.5f, 0, 1},  {16000, -117.0f, 9.0f, 0, 1}, {16000, 170.0f, 37.0f, 0, 0},
        {16000, -61.0f, -3.0f, 1, 1}, {16000, 300.0f, 44.0f, 0, 1},
    };
    for (const Case& c : cases)
    {
        // Dense responses make all four entries overlap at the same taps, so a different order of
        // summation can show up in the rounding.
        SyntheticSet s(c.rate, {1, 5, 3}, -45.0f, 45.0f, true);
        ASSERT_EQ(s.taps, c.rate == 16000 ? 42 : 128);
        for (InterpolationMethod m : {InterpolationMethod_BlendMinDelay, InterpolationMethod_Blend})
        {
            SCOPED_TRACE(testing::Message()
                         << c.rate << " Hz, azimuth " << c.azimuth << ", elevation " << c.elevation
                         << ", channels " << c.firstChan << "-" << c.lastChan << ", method " << m);
            const InterpolationSample smp = lookup(s.set, c.azimuth, c.elevation, m);
            // Computed in float, unlike the double weights in spectralReference, because the
            // result is compared bit for bit.
            const float w[4] = {(1.0f - smp.x[0]) * (1.0f - smp.y), smp.x[0] * (1.0f - smp.y),
                                (1.0f - smp.x[1]) * smp.y, smp.x[1] * smp.y};
            Output out;
            interpolateHRTF(s.set, smp, out.ptr, c.firstChan, c.lastChan);
            // Starts with the same sentinel as the output, so taps that must stay untouched are
            // compared too.
            Output expected;
            for (int ch = 0; ch < 2; ++ch)
            {
                const bool requested = ch >= c.firstChan && ch <= c.lastChan;
                // Blend clears the stored taps of both ears; a channel outside the range keeps the rest.
                if (m == InterpolationMethod_Blend || requested)
                    for (int t = 0; t < (requested ? 128 : s.taps); ++t)
                        expected.buf[ch][t] = 0.0f;
                // From here on only requested ears receive samples. The other ear keeps what the
                // clearing step above left in it.
                if (!requested) continue;
                for (int k = 0; k < 4; ++k)
                {
                    const int ear = smp.flipped[k] ? 1 - ch : ch;
                    const float* r = &s.data[static_cast<size_t>((smp.indices[k] * 2 + ear) * s.taps)];
                    const int d = m == InterpolationMethod_Blend ? s.delays[smp.indices[k] * 2 + ear] : 0;
                    // Taps pushed beyond the 128-sample buffer are dropped: a 128-tap response
                    // with delay 10 contributes its first 118 taps.
                    for (int t = 0; t < s.taps && d + t < 128; ++t)
                    {
                        // Float addition depends on order, so the entries are accumulated from 0
                        // to 3, one rounded product at a time.
                        const float product = w[k] * r[t];
                        expected.buf[ch][d + t] = expected.buf[ch][d + t] + product;
                    }
                }
            }
            // The comparison is on bytes, which also tells +0 from -0. A plain float comparison
            // would accept those as equal.
            for (int ch = 0; ch < 2; ++ch)
                for (int t = 0; t < 128; ++t)
                    ASSERT_EQ(memcmp(&out.buf[ch][t], &expected.buf[ch][t], sizeof(float)), 0)
                        << "channel " << ch << " tap " << t << ": " << out.buf[ch][t] << " instead of "
                        << expected.buf[ch][t];
        }
    }
}

// The smooth set keeps the phases away from the +-pi cut, where the float code and the double
// reference could land on opposite sides and average to different angles.
TEST(HRTFInterpolation, SpectralMethodsMatchAPlainDftReference)
{
    SyntheticSet s(48000, {1, 5, 3}, -45.0f, 45.0f, true);
    // The directions exercise different phase choices of PhaseTruncation. Azimuth 170 at elevation
    // -30 has fractions 170 / 180 = 0.94 and 35 / 45 = 0.78, which selects entry 3. Azimuth 60 at
    // elevation 40 has 15 / 45 = 0.33 and 60 / 90 = 0.67, which selects entry 2.
    const float dirs[][2] = {{22.5f, 22.5f}, {-100.0f, 10.0f}, {170.0f, -30.0f}, {60.0f, 40.0f}};
    for (InterpolationMethod m :
         {InterpolationMethod_PhaseTruncation, InterpolationMethod_PhaseLerp, InterpolationMethod_NoPhase})
        for (const auto& d : dirs)
        {
            InterpolationSample smp = lookup(s.set, d[0], d[1], m);
            Output out;
            interpolateHRTF(s.set, smp, out.ptr, 0, 1);
            for (int c = 0; c < 2; ++c)
            {
                const std::vector<double> ref = spectralReference(s, smp, c);
                for (int t = 0; t < 128; ++t)
                    ASSERT_NEAR(out.buf[c][t], ref[t], 2e-5)
                        << "method " << m << " az " << d[0] << " tap " << t;
            }
        }
}

TEST(HRTFInterpolation, MagnitudePhaseMatchesAPlainDft)
{
    float x[128];
    for (int n = 0; n < 128; ++n)
        x[n] = static_cast<float>(std::sin(0.37 * n) * std::exp(-0.03 * n) + (n == 3 ? 0.5 : 0.0));
    // The complex pairs are reused as polar ones: re carries the magnitude and im the phase in
    // radians.
    complex mp[64];
    convertToMagnitudePhase(x, mp);
    double re[64], im[64];
    plainSpectrum(x, re, im);
    // Starts at 0 on purpose: the packed DC and Nyquist pair must be converted as if it were one
    // complex number, as the spectral reference assumes.
    for (int v = 0; v < 64; ++v)
    {
        EXPECT_NEAR(mp[v].re, std::hypot(re[v], im[v]), 1e-4) << v;
        EXPECT_NEAR(mp[v].im, std::atan2(im[v], re[v]), 1e-4) << v;
    }
}

TEST(HRTFInterpolation, ChooseNearestFollowsItsRuleNotTheGeometricNearest)
{
    SyntheticSet s;
    struct Case
    {
        float x0, x1, y;
        int entry;
    };
    // The third row has bilinear weights 0.18, 0.42, 0.32 and 0.08, so entry 1 is the heaviest,
    // yet entry 0 is expected. In the fifth row entry 3 weighs 0.81 and entry 2 is expected.
    // Replacing the rule by the largest weight would change the output for such directions.
    const Case cases[] = {{0.2f, 0.9f, 0.0f, 0}, {0.7f, 0.9f, 0.0f, 1}, {0.7f, 0.2f, 0.4f, 0},
                          {0.1f, 0.7f, 0.9f, 2}, {0.9f, 0.9f, 0.9f, 2}, {0.5f, 0.5f, 0.0f, 0}};
    for (const Case& c : cases)
    {
        // Built by hand instead of through the lookup, so that the fractions can be set freely
        // without searching for a direction that yields them.
        InterpolationSample smp = {
            {1, 2, 6, 7}, {false, false, false, false}, {c.x0, c.x1}, c.y, InterpolationMethod_ChooseNearest};
        Output out;
        interpolateHRTF(s.set, smp, out.ptr, 0, 1);
        for (int ch = 0; ch < 2; ++ch)
            for (int t = 0; t < 128; ++t)
                EXPECT_EQ(out.buf[ch][t], t == SyntheticSet::tapOf(smp.indices[c.entry], ch) ? 1.0f : 0.0f)
                    << "x " << c.x0 << "," << c.x1 << " y " << c.y;
    }
}

// A 16000 Hz set stores fewer taps than its delays are long, so bounding the delay by the stored
// length instead of the 128-sample output would lose the whole response.
TEST(HRTFInterpolation, SixteenKiloHertzSetKeepsItsDelayedResponses)
{
    SyntheticSet s(16000);
    ASSERT_EQ(s.taps, 42);
    // Every delay (41 to 51) reaches past the 42 stored taps; the delayed impulse still lands.
    for (int index : {1, 3, 5})
    {
        InterpolationSample smp = {
            {index, index, index, index}, {false, false, false, false}, {0, 0}, 0, InterpolationMethod_Blend};
        Output out;
        interpolateHRTF(s.set, smp, out.ptr, 0, 1);
        for (int c = 0; c < 2; ++c)
        {
            // For response 3 the left impulse lands at 6 + 44 = 50 and the right one at 7 + 45 =
            // 52, both beyond the 42 stored taps.
            const int at = SyntheticSet::tapOf(index, c) + s.delays[index * 2 + c];
            for (int t = 0; t < 128; ++t)
                EXPECT_EQ(out.buf[c][t], t == at ? 1.0f : 0.0f) << "index " << index << " tap " << t;
        }
    }
    // Without delays the 42 taps are followed by zeros.
    Output out;
    // The buffer starts out full of the sentinel, so zeros from tap 42 on show that the
    // interpolation cleared them.
    interpolateHRTF(s.set, lookup(s.set, 30, 10, InterpolationMethod_BlendMinDelay), out.ptr, 0, 1);
    for (int c = 0; c < 2; ++c)
        for (int t = 42; t < 128; ++t)
            EXPECT_EQ(out.buf[c][t], 0.0f);
}

TEST(HRTFInterpolation, OutOfRangeDelaysStayInsideTheBuffer)
{
    SyntheticSet s(16000);
    // Covers both sides of the limits: negative delays count as 0, 100 still fits, and from 127 on
    // nothing of the response is left in the buffer. The smallest int32_t is included because
    // negating it would overflow.
    const int32_t delays[] = {-5, 0, 100, 127, 128, 5000, std::numeric_limits<int32_t>::min()};
    for (int32_t d : delays)
    {
        // Assigning the same number of elements does not reallocate, so the pointer stored in the
        // set stays valid.
        s.delays.assign(s.delays.size(), d);
        // Exactly 128 floats each, so a write past the end shows under the address sanitizer.
        std::unique_ptr<float[]> left(new float[128]), right(new float[128]);
        // These buffers are not initialised, so the checks below also need all 128 taps to be
        // written, even when the delay pushes the impulse out.
        float* ir[2] = {left.get(), right.get()};
        InterpolationSample smp = {
            {4, 4, 4, 4}, {false, false, false, false}, {0, 0}, 0, InterpolationMethod_Blend};
        interpolateHRTF(s.set, smp, ir, 0, 1);
        const int clamped = d < 0 ? 0 : d;
        for (int c = 0; c < 2; ++c)
        {
            // Response 4 has its impulses at taps 8 and 9, so delay 100 puts them at 108 and 109.
            // Delay 127 gives 135 and 136, which no t reaches, so the expectation becomes silence.
            const int at = SyntheticSet::tapOf(4, c) + clamped;
            for (int t = 0; t < 128; ++t)
                EXPECT_EQ(ir[c][t], t == at ? 1.0f : 0.0f) << "delay " << d << " tap " << t;
        }
    }
}

// Azimuth 45 at elevation 0 is a grid point, response 2 at full weight, with impulses at tap 4 for
// the left ear and tap 5 for the right.
TEST(HRTFInterpolation, ChannelRangeAndUnknownMethods)
{
    SyntheticSet s(16000);
    // One ear under a time-domain method leaves the other buffer alone.
    {
        Output out;
        interpolateHRTF(s.set, lookup(s.set, 45, 0, InterpolationMethod_BlendMinDelay), out.ptr, 1, 1);
        for (float v : out.buf[0])
            EXPECT_EQ(v, 7.0f);
        EXPECT_EQ(out.buf[1][SyntheticSet::tapOf(2, 1)], 1.0f);
    }
    // Spectral methods always write both ears; the one outside the range is silent.
    {
        Output out;
        interpolateHRTF(s.set, lookup(s.set, 45, 0, InterpolationMethod_PhaseLerp), out.ptr, 0, 0);
        for (float v : out.buf[1])
            EXPECT_EQ(v, 0.0f);
        EXPECT_NEAR(out.buf[0][SyntheticSet::tapOf(2, 0)], 1.0f, 2e-5f);
    }
    // A method beyond the six only clears the taps past the stored length.
    {
        Output out;
        InterpolationSample smp = lookup(s.set, 45, 0, InterpolationMethod_BlendMinDelay);
        smp.method = static_cast<InterpolationMethod>(6);
        interpolateHRTF(s.set, smp, out.ptr, 0, 1);
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < 128; ++t)
                EXPECT_EQ(out.buf[c][t], t < 42 ? 7.0f : 0.0f);
    }
}

// The threads share the set and the sample, which are only read, and each call writes to its own
// Output. Scratch memory shared between concurrent calls could therefore show up as a differing
// result.
TEST(HRTFInterpolation, SpectralMethodsAgreeAcrossThreads)
{
    SyntheticSet s;
    InterpolationSample smp = lookup(s.set, 60.0f, 20.0f, InterpolationMethod_PhaseLerp);
    Output expected;
    interpolateHRTF(s.set, smp, expected.ptr, 0, 1);
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed. The vector has its final size before the first
    // thread starts and must not grow while they run.
    std::vector<int> mismatches(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&, i]
            {
                for (int n = 0; n < 200; ++n)
                {
                    Output out;
                    interpolateHRTF(s.set, smp, out.ptr, 0, 1);
                    // Byte equality is required, not a tolerance: the same input must give the
                    // same bits on whichever thread it runs.
                    for (int c = 0; c < 2; ++c)
                        mismatches[i] += memcmp(out.ptr[c], expected.ptr[c], 128 * sizeof(float)) != 0;
                }
            });
    // The counters may only be read after every join, and a std::thread destroyed while still
    // joinable would terminate the program.
    for (std::thread& t : threads)
        t.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

// --- resampling -------------------------------------------------------------------------------

TEST(Resampler, PrototypeIsASymmetricKaiserLowPassWithUnitPhases)
{
    const float* h = resamplerPrototype147x160();
    // 3528 is 147 phases of 24 taps. The ratio 147 / 160 is 44100 / 48000 in lowest terms.
    ASSERT_EQ(kResamplerPrototypeLength, 3528);
    for (int t = 0; t < 3528 / 2; ++t)
        ASSERT_NEAR(h[t], h[3527 - t], 1e-7f) << t;
    // Each output sample uses one phase, every 147th tap starting at p. A sum of 1 per phase gives
    // every output the same gain for a constant input, so the level does not ripple from sample to
    // sample.
    for (int p = 0; p < 147; ++p)
    {
        double sum = 0.0;
        for (int j = 0; j < 24; ++j)
            sum += h[p + 147 * j];
        EXPECT_NEAR(sum, 1.0, 1e-6) << "phase " << p;
    }
    // Independently: 147/160 sinc((t - 1763.5) / 160) under a Kaiser window, beta 7.85.
    const double i0b = std::cyl_bessel_i(0.0, 7.85);
    double worst = 0.0;
    for (int t = 0; t < 3528; ++t)
    {
        // The centre lies between taps 1763 and 1764, so u is never 0 and the sinc below needs no
        // special case for 0 / 0.
        const double u = (t - 1763.5) / 160.0;
        const double r = (t - 1763.5) / 1763.5;
        // At the first and last tap r is -1 and 1, so the root's argument is 0. The clamp keeps
        // rounding from making it negative, which would give NaN.
        const double w = std::cyl_bessel_i(0.0, 7.85 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
        worst = std::max(worst, std::fabs(h[t] - 147.0 / 160.0 * std::sin(kPi * u) / (kPi * u) * w));
    }
    EXPECT_LT(worst, 3e-5);
    EXPECT_NEAR(h[1763], 147.0 / 160.0, 1e-4);
}

TEST(Resampler, PolyphaseMatchesZeroInsertFilterAndDecimate)
{
    float x[128];
    for (int n = 0; n < 128; ++n)
        x[n] = static_cast<float>(std::sin(0.21 * n) + 0.5 * std::cos(1.9 * n + 0.3) + (n == 17 ? 1.0 : 0.0));
    // Reference: zero-insert by 147, filter with the prototype, keep every 160th sample, drop the
    // first 11 outputs.
    const float* h = resamplerPrototype147x160();
    std::vector<double> up(128 * 147, 0.0);
    for (int n = 0; n < 128; ++n)
        up[n * 147] = x[n];
    // 128 * 44100 / 48000 = 117.6, truncated to 117 outputs. The remaining 11 places of the buffer
    // must be zero.
    const int R = 128 * 44100 / 48000;
    std::vector<double> ref(R);
    for (int k = 0; k < R; ++k)
    {
        // The filter's centre is at 1763.5, about 11.02 output steps of 160, so skipping 11
        // outputs removes its delay and output 0 lines up with input 0.
        const long m = 160L * (k + 11);
        double acc = 0.0;
        // Positions outside the zero-inserted signal count as silence, which is what the first and
        // last outputs see for part of their taps.
        for (int t = 0; t < 3528; ++t)
            if (m - t >= 0 && m - t < static_cast<long>(up.size())) acc += h[t] * up[m - t];
        ref[k] = acc;
    }
    float ir[128];
    memcpy(ir, x, sizeof(ir));
    resampleInPlace(ir, 128, 48000, 44100, true);
    for (int k = 0; k < R; ++k)
        EXPECT_NEAR(ir[k], ref[k], 1e-5) << k;
    for (int k = R; k < 128; ++k)
        EXPECT_EQ(ir[k], 0.0f) << k;
}

// Output k reads input 160 * (k + 11) / 147, rounded down, and the 23 samples before it. For k =
// 11 that is 23 down to 0, for k = 106 it is 127 down to 104. Outputs outside that range lack part
// of the sum and are not checked.
TEST(Resampler, PolyphaseHasUnitGainAtDc)
{
    float ir[128];
    for (float& v : ir)
        v = 1.0f;
    resampleInPlace(ir, 128, 48000, 44100, true);
    // Outputs whose 24 taps all read input samples: 11 to 106.
    for (int k = 11; k <= 106; ++k)
        EXPECT_NEAR(ir[k], 1.0f, 1e-5f) << k;
}

// On a ramp each sample equals its own index, so the output directly shows the fractional position
// that was read.
TEST(Resampler, LinearInterpolationOfARampIsExact)
{
    struct Case
    {
        int length, src, dest;
        bool highQuality;
    };
    // Upsampling from a 16000 Hz set, downsampling from 48000 Hz, and the polyphase rate pair from
    // a source that is not 48000 Hz or without high quality.
    const Case cases[] = {{128, 16000, 48000, true}, {128, 16000, 44100, true},  {128, 32000, 44100, true},
                          {128, 48000, 16000, true}, {128, 48000, 24000, false}, {128, 48000, 44100, false},
                          {100, 48000, 44100, true}, {1024, 44100, 48000, true}, {7, 22050, 16000, false}};
    for (const Case& c : cases)
    {
        std::vector<float> ir(c.length);
        for (int i = 0; i < c.length; ++i)
            ir[i] = static_cast<float>(i);
        resampleInPlace(ir.data(), c.length, c.src, c.dest, c.highQuality);
        // The output length is scaled against 48000 whatever the source rate is: 16000 to 48000
        // keeps all 128 places, while 48000 to 16000 fills 42. The read position uses the real
        // ratio, so the latter reads 0, 3, 6 and so on up to 123.
        const int R = static_cast<int>(static_cast<long>(c.length) * c.dest / 48000);
        const double ratio = static_cast<double>(c.src) / c.dest;
        // Runs over the whole buffer, because the places from R on must have been cleared and not
        // keep the old ramp.
        for (int k = 0; k < c.length; ++k)
        {
            double expected = 0.0;
            if (k < R)
            {
                const double u = k * ratio;
                // A ramp read past its last sample falls off to 0.
                expected = std::floor(u) + 1 < c.length ? u : std::floor(u) * (1.0 - (u - std::floor(u)));
            }
            ASSERT_NEAR(ir[k], expected, 1e-3 * (1 + expected))
                << c.src << "->" << c.dest << " length " << c.length << " k " << k;
        }
    }
}

// The linear test above accepts destinations of 16000 and 48000, so 15999 sits just below the
// lower limit. Out of that range nothing is converted and nothing is cleared.
TEST(Resampler, EqualRatesOrDestinationOutOfRangeLeaveTheBufferAlone)
{
    const int cases[][2] = {{48000, 48000}, {16000, 16000}, {48000, 8000}, {48000, 96000}, {16000, 15999}};
    for (const auto& c : cases)
    {
        float ir[128];
        // Starts at 1, so a tap that was wrongly cleared can't be mistaken for its original value.
        for (int i = 0; i < 128; ++i)
            ir[i] = static_cast<float>(i + 1);
        resampleInPlace(ir, 128, c[0], c[1], true);
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(ir[i], static_cast<float>(i + 1)) << c[0] << "->" << c[1];
    }
}

// --- interaural delay ---------------------------------------------------------------------------

namespace
{
// The tests vary only the head radius, and the other five values stay the same for every head.
SnowmanConfig head(float radius)
{
    SnowmanConfig s = {radius, 0.19f, 0.053f, 0.1f, 2.6179938f, 0.3f};
    return s;
}
} // namespace

TEST(InterauralDelay, DefaultHeadFollowsTheSphericalHeadClosedForm)
{
    const float r = 0.078f;
    const int rate = 48000;
    int ahead[2];
    // Straight ahead both ears get the floor delay of 0.0009375 s, which is 45 samples at 48000
    // Hz.
    getITD(KYR::Vector3f(0, 0, 3), head(r), rate, 1.0f, ahead);
    EXPECT_EQ(ahead[0], 45);
    EXPECT_EQ(ahead[1], 45);
    // Woodworth: a source at lateral angle phi reaches the near ear (r/c)(phi + sin phi) earlier.
    for (double deg : {0.0, 10.0, 30.0, 45.0, 60.0, 75.0, 90.0})
    {
        const double phi = deg * kPi / 180.0;
        int d[2];
        getITD(KYR::Vector3f(static_cast<float>(std::sin(phi)), 0, static_cast<float>(std::cos(phi))) * 2.0f,
               head(r), rate, 1.0f, d);
        // At 90 degrees the formula gives 28.06 samples. The far ear is at 45 + 17.15 = 62.15 and
        // the near ear at 45 - 10.92 = 34.08, so the rounded delays are 62 and 34 and differ by
        // 28. The difference of two rounded values may be off by 1, a single one by 0.5.
        const double itd = r / 343.0 * (phi + std::sin(phi)) * rate;
        EXPECT_NEAR(d[0] - d[1], itd, 1.0) << deg;
        // The far ear's delay is the floor plus the arc: 0.0009375 s + (r/c) phi.
        EXPECT_NEAR(d[0], (0.0009375 + r / 343.0 * phi) * rate, 0.5) << deg;
        int mirrored[2];
        // The mirrored source is at distance 1 instead of 2 and must still give the exchanged
        // values exactly, so the distance has no influence on the delay.
        getITD(KYR::Vector3f(-static_cast<float>(std::sin(phi)), 0, static_cast<float>(std::cos(phi))),
               head(r), rate, 1.0f, mirrored);
        EXPECT_EQ(mirrored[0], d[1]);
        EXPECT_EQ(mirrored[1], d[0]);
    }
}

TEST(InterauralDelay, DegenerateHeadsAndDirections)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float r : {0.0f, -0.1f, nan, inf, -inf})
    {
        // Preset to 99, so the zeros checked below must have been written by getITD and not left
        // over.
        int d[2] = {99, 99};
        getITD(KYR::Vector3f(1, 0, 0), head(r), 48000, 1.0f, d);
        EXPECT_EQ(d[0], 0) << r;
        EXPECT_EQ(d[1], 0) << r;
    }
    // A radius far above any head is taken as 1 m.
    int big[2], oneMetre[2];
    // Both calls must agree exactly, which bounds the delay and with it the input history an
    // effect has to keep.
    getITD(KYR::Vector3f(1, 0, 0), head(50.0f), 48000, 1.0f, big);
    getITD(KYR::Vector3f(1, 0, 0), head(1.0f), 48000, 1.0f, oneMetre);
    EXPECT_EQ(big[0], oneMetre[0]);
    EXPECT_EQ(big[1], oneMetre[1]);
    EXPECT_FLOAT_EQ(calculateMaxSphereDelay(50.0f), calculateMaxSphereDelay(1.0f));
    // The source at the listener: both ears at the floor delay.
    int zero[2];
    getITD(KYR::Vector3f(0, 0, 0), head(0.078f), 48000, 1.0f, zero);
    EXPECT_EQ(zero[0], 45);
    EXPECT_EQ(zero[1], 45);
    // Exactly on the ear axis, where a rounded cosine can leave [-1, 1].
    for (float x : {1.0f, 3.0f, 7.0f, 1e-18f, 1e18f})
    {
        // The extreme lengths still have squares that a float can hold, 1e-36 and 1e36. A NaN on
        // the way could not give the strict order expected here, with the left ear later for a
        // source at +x.
        int d[2];
        getITD(KYR::Vector3f(x, 0, 0), head(0.2f), 44100, 1.0f, d);
        EXPECT_GT(d[0], d[1]);
        EXPECT_GE(d[1], 0);
    }
}

// The result is the larger of the 0.0009375 s floor and a quarter of the head's circumference at
// 343 m/s. The arc overtakes the floor at a radius of about 0.205 m: 0.078 m gives 0.00036 s and
// stays at the floor, 0.5 m gives 0.00229 s. A zero, negative or NaN radius also yields the floor,
// unlike in getITD, where it yields 0.
TEST(InterauralDelay, MaxSphereDelay)
{
    const struct
    {
        float radius;
        double seconds;
    } cases[] = {{0.078f, 0.0009375},
                 {0.0f, 0.0009375},
                 {-1.0f, 0.0009375},
                 {0.5f, 0.5 / 343.0 * kPi / 2},
                 {1.0f, 1.0 / 343.0 * kPi / 2},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0009375}};
    for (const auto& c : cases)
        EXPECT_NEAR(calculateMaxSphereDelay(c.radius), c.seconds, 1e-8) << c.radius;
}
