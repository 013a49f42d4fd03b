// The built-in HRTF data sets: shapes, grid, onsets, delays, symmetry, smoothness and the cues that
// the spherical-harmonic tables carry.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "KYRAudio_HRTFBuiltinData.h"
#include "support/signals.h"

namespace
{

// Checks the two built-in HRTF tables, 48000 Hz and 16000 Hz, against the shape and the hearing
// cues a renderer relies on. A BuiltIn record describes one set, and the parameterized tests run
// once for each of the two; the plain tests look at what is particular to one rate or relates
// both. Small helpers turn ring and azimuth into a direction index and that into a response, while
// decode() rebuilds an ear signal from the spherical-harmonic tables to compare with the stored
// responses. The index arithmetic here repeats the tables' layout, so a change of layout has to be
// made in both.
const double kPi = 3.14159265358979323846;
// Entries in each elevation ring, from the pole below to the pole above in steps of 10 degrees. A
// ring covers azimuth 0 to 180 with both ends included, so the 37 entries of ring 9 lie 5 degrees
// apart.
const int kCounts[19] = {1, 8, 14, 19, 25, 29, 33, 35, 37, 37, 37, 35, 33, 29, 25, 19, 14, 8, 1};

// The shape of one set and pointers into its static tables, which it does not own.
struct BuiltIn
{
    int rate;
    int taps;
    // Both tap counts scale with the rate and are cut to whole taps: at 16000 Hz, 128 / 3 gives 42
    // and 256 / 3 gives 85.
    int shTaps;
    const int* counts;
    // Ordered by direction, then ear (0 left, 1 right), then tap.
    const float* data;
    // Two onsets for each direction, left then right, in samples at the set's own rate.
    const int* delay;
    // Ordered by ear, then 81 harmonic channels (order 8), then tap.
    const float* shData;
    // Same order as shData, but with 256 frequency bins in place of taps, at both rates.
    const float* shMagData;
};

const BuiltIn k48 = {48000,
                     128,
                     256,
                     DataSet48000::HRTFData::AZIMUTH_COUNTS,
                     DataSet48000::HRTFData::data,
                     DataSet48000::HRTFData::delay,
                     DataSet48000::HRTFData::shData,
                     DataSet48000::HRTFData::shMagData};
const BuiltIn k16 = {16000,
                     42,
                     85,
                     DataSet16000::HRTFData::AZIMUTH_COUNTS,
                     DataSet16000::HRTFData::data,
                     DataSet16000::HRTFData::delay,
                     DataSet16000::HRTFData::shData,
                     DataSet16000::HRTFData::shMagData};

// Sums the rings before this one: ring 0 starts at 0 and ring 9 at 201.
int firstOfRing(int ring)
{
    int d = 0;
    for (int r = 0; r < ring; ++r)
        d += kCounts[r];
    return d;
}

// Direction index of an azimuth that lies exactly on a ring's grid.
int directionAt(int ring, double azimuth)
{
    const int n = kCounts[ring];
    // Takes 0 to 180 degrees. On ring 9, 90 degrees is 90 * 36 / 180 = 18, so the direction is 201
    // + 18 = 219; a pole has a single entry whatever the azimuth.
    return firstOfRing(ring) + (n == 1 ? 0 : static_cast<int>(std::lround(azimuth * (n - 1) / 180.0)));
}

const float* response(const BuiltIn& s, int dir, int ear)
{
    return s.data + (static_cast<size_t>(dir) * 2 + ear) * s.taps;
}

// Root mean square difference of the third-octave band levels. It compares spectra alone, so a
// shift in time between the two responses hardly counts.
double spectralDistance(const BuiltIn& s, int dirA, int dirB, int ear)
{
    const std::vector<double> a = kyrtest::thirdOctaveBandLevels(response(s, dirA, ear), s.taps, s.rate);
    const std::vector<double> b = kyrtest::thirdOctaveBandLevels(response(s, dirB, ear), s.taps, s.rate);
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / a.size());
}

// Decoder-convention harmonics up to order 2 in closed form (SN3D, no Condon-Shortley sign,
// azimuth counter-clockwise from forward towards the left).
void decoderHarmonics2(double azimuthRightDeg, double elevationDeg, double* y)
{
    // Callers count azimuth towards the right and the harmonics towards the left, hence the sign:
    // 90 degrees right gives y[1] = -1 and y[3] = 0.
    const double th = -azimuthRightDeg * kPi / 180.0, e = elevationDeg * kPi / 180.0;
    const double s3 = std::sqrt(3.0) / 2.0;
    y[0] = 1.0;
    y[1] = std::cos(e) * std::sin(th);
    y[2] = std::sin(e);
    y[3] = std::cos(e) * std::cos(th);
    y[4] = s3 * std::cos(e) * std::cos(e) * std::sin(2.0 * th);
    y[5] = s3 * std::sin(2.0 * e) * std::sin(th);
    y[6] = 0.5 * (3.0 * std::sin(e) * std::sin(e) - 1.0);
    y[7] = s3 * std::sin(2.0 * e) * std::cos(th);
    y[8] = s3 * std::cos(e) * std::cos(e) * std::cos(2.0 * th);
}

std::vector<double> decode(const BuiltIn& s, int order, double azimuth, double elevation, int ear)
{
    // Nine values cover orders up to 2, so `order` must not be larger: order 1 uses 4 of them and
    // order 2 all 9.
    double y[9];
    decoderHarmonics2(azimuth, elevation, y);
    const int channels = (order + 1) * (order + 1);
    std::vector<double> out(s.shTaps, 0.0);
    // Each channel's filter is weighted by the harmonic's value in the wave's direction, and the
    // sum is that ear's impulse response.
    for (int c = 0; c < channels; ++c)
        for (int t = 0; t < s.shTaps; ++t)
            out[t] += y[c] * s.shData[(static_cast<size_t>(ear) * 81 + c) * s.shTaps + t];
    return out;
}

using kyrtest::energy;

// Phase of a sequence at frequency f, radians.
double phaseAt(const double* x, int length, double f, int rate)
{
    double re = 0.0, im = 0.0;
    for (int t = 0; t < length; ++t)
    {
        re += x[t] * std::cos(2.0 * kPi * f * t / rate);
        // The minus sign makes a later sequence have a lower phase, which interauralDelay depends
        // on for its sign.
        im -= x[t] * std::sin(2.0 * kPi * f * t / rate);
    }
    return std::atan2(im, re);
}

// Interaural phase delay at 500 Hz, the left ear's lag behind the right in samples.
double interauralDelay(const double* left, const double* right, int length, int rate)
{
    const double f = 500.0;
    double d = phaseAt(right, length, f, rate) - phaseAt(left, length, f, rate);
    // The difference of two phases can leave the range of half a turn. Wrapping it back limits the
    // result to 1 ms either way at 500 Hz, 48 samples at 48000 Hz, well above the 29 of the
    // largest stored difference.
    while (d > kPi)
        d -= 2.0 * kPi;
    while (d < -kPi)
        d += 2.0 * kPi;
    return d * rate / (2.0 * kPi * f);
}

class BuiltInSet : public ::testing::TestWithParam<const BuiltIn*>
{
};

TEST_P(BuiltInSet, GridHas19RingsOf439Directions)
{
    const BuiltIn& s = *GetParam();
    int total = 0;
    for (int r = 0; r < 19; ++r)
    {
        EXPECT_EQ(s.counts[r], kCounts[r]) << "ring " << r;
        total += s.counts[r];
    }
    EXPECT_EQ(total, 439);
}

TEST_P(BuiltInSet, EveryResponseStartsAtItsFirstArrival)
{
    const BuiltIn& s = *GetParam();
    // The peak may come 6 taps late at 48000 Hz, which is 0.125 ms.
    const int latestPeak = s.rate == 48000 ? 6 : 1; // tap 0 or 1 at 16000 Hz
    int atTapOne = 0;
    for (int i = 0; i < 439 * 2; ++i)
    {
        const float* r = s.data + static_cast<size_t>(i) * s.taps;
        int peak = 0;
        // A strict comparison keeps the earliest of equal peaks.
        for (int t = 1; t < s.taps; ++t)
            if (std::fabs(r[t]) > std::fabs(r[peak])) peak = t;
        EXPECT_LE(peak, latestPeak) << "response " << i;
        atTapOne += peak == 1;
    }
    if (s.rate == 48000)
    {
        EXPECT_GE(atTapOne, 700);
    }
}

TEST_P(BuiltInSet, MedianPlaneAndPolesAreLeftRightSymmetric)
{
    const BuiltIn& s = *GetParam();
    for (int r = 0; r < 19; ++r)
    {
        const int n = kCounts[r];
        // The first and last entries are 0 and 180 degrees, where both ears are equally far from
        // the source. At a pole both are the same entry.
        for (int a : {0, n - 1})
        {
            const int dir = firstOfRing(r) + a;
            // Compared without tolerance: the two ears must hold identical values here.
            for (int t = 0; t < s.taps; ++t)
                ASSERT_EQ(response(s, dir, 0)[t], response(s, dir, 1)[t]) << "ring " << r << " entry " << a;
            EXPECT_EQ(s.delay[dir * 2], s.delay[dir * 2 + 1]);
        }
    }
}

TEST_P(BuiltInSet, ResponsesAreNotSilentAndLowFrequencyGainIsAboutOne)
{
    const BuiltIn& s = *GetParam();
    for (int i = 0; i < 439 * 2; ++i)
    {
        const float* r = s.data + static_cast<size_t>(i) * s.taps;
        // The sum of the taps is the response's gain at 0 Hz, where the head hardly shadows the
        // sound, so it should lie near 1 for both ears.
        double sum = 0.0;
        for (int t = 0; t < s.taps; ++t)
            sum += r[t];
        EXPECT_NEAR(sum, 1.0, 0.35) << "response " << i;
    }
    // The omnidirectional magnitude at DC: the diffuse-field gain of the set.
    EXPECT_NEAR(s.shMagData[0], 1.0, 0.1);
    // 81 channels of 256 bins make up the left ear, so this is bin 0 of the right ear's channel 0.
    EXPECT_NEAR(s.shMagData[81 * 256], 1.0, 0.1);
}

TEST_P(BuiltInSet, DelaysVarySmoothlyAlongEachRing)
{
    const BuiltIn& s = *GetParam();
    for (int r = 0; r < 19; ++r)
        for (int a = 1; a < kCounts[r]; ++a)
            for (int e = 0; e < 2; ++e)
            {
                const int dir = firstOfRing(r) + a;
                // Limits the step between neighbours to two samples, since a larger jump would be
                // carried into any delay blended between them.
                EXPECT_LE(std::abs(s.delay[dir * 2 + e] - s.delay[(dir - 1) * 2 + e]), 2)
                    << "ring " << r << " entry " << a;
            }
}

// A plane wave decoded through the first- and second-order channels keeps the right interaural
// cues: the right ear louder and earlier for a source on the right, by about the stored amounts.
TEST_P(BuiltInSet, DecodedPlaneWaveCarriesInterauralCues)
{
    const BuiltIn& s = *GetParam();
    const int dir = directionAt(9, 90.0);
    double stored[2] = {0.0, 0.0};
    for (int e = 0; e < 2; ++e)
        for (int t = 0; t < s.taps; ++t)
            stored[e] += response(s, dir, e)[t] * response(s, dir, e)[t];
    // Right over left in decibels, so it is positive for this source on the right.
    const double storedIld = 10.0 * std::log10(stored[1] / stored[0]);
    std::vector<double> ear[2];
    for (int e = 0; e < 2; ++e)
    {
        // The responses are stored without their onset, so each is put back at its delay. 64 extra
        // places suffice: the largest delay, 63, plus the last tap, 127, is 190 of 192.
        ear[e].assign(s.taps + 64, 0.0);
        for (int t = 0; t < s.taps; ++t)
            ear[e][s.delay[dir * 2 + e] + t] = response(s, dir, e)[t];
    }
    const double storedItd = interauralDelay(ear[0].data(), ear[1].data(), s.taps + 64, s.rate);
    // Left minus right delay is 63 - 34 = 29 samples at 48000 Hz, so the phase delay must exceed
    // 14.5; this also confirms its sign.
    EXPECT_GT(storedItd, 0.5 * (s.delay[dir * 2] - s.delay[dir * 2 + 1]));
    for (int order : {1, 2})
    {
        const std::vector<double> left = decode(s, order, 90.0, 0.0, 0);
        const std::vector<double> right = decode(s, order, 90.0, 0.0, 1);
        const double ild = 10.0 * std::log10(energy(right) / energy(left));
        // Low orders blur the direction and may lose part of the level difference, so 60 % of the
        // stored one is enough, while the upper limit allows 3 dB more.
        EXPECT_GT(ild, 0.6 * storedIld) << "order " << order;
        EXPECT_LT(ild, storedIld + 3.0) << "order " << order;
        // The tolerance is given in seconds so that it fits both rates: at 48000 Hz it is 7.2
        // samples for order 1 and 3.12 for order 2.
        EXPECT_NEAR(interauralDelay(left.data(), right.data(), s.shTaps, s.rate), storedItd,
                    (order == 1 ? 150e-6 : 65e-6) * s.rate)
            << "order " << order;
        // The mirror image: a source on the left.
        const std::vector<double> l2 = decode(s, order, -90.0, 0.0, 0);
        const std::vector<double> r2 = decode(s, order, -90.0, 0.0, 1);
        // With the source mirrored the ears swap roles, so left over right must repeat the earlier
        // right over left.
        EXPECT_NEAR(10.0 * std::log10(energy(l2) / energy(r2)), ild, 0.5) << "order " << order;
    }
    // Straight ahead: no level difference.
    const std::vector<double> l0 = decode(s, 2, 0.0, 0.0, 0), r0 = decode(s, 2, 0.0, 0.0, 1);
    EXPECT_NEAR(10.0 * std::log10(energy(r0) / energy(l0)), 0.0, 0.5);
}

// The magnitude tables read in the volumetric code's frame, first order (1, -x, y, -z) with x to
// the right: the left ear hears more at 5 kHz from the left than from the right.
TEST_P(BuiltInSet, MagnitudeTablesFavourTheNearEar)
{
    const BuiltIn& s = *GetParam();
    // Bins are rate / 256 apart. Integer division gives bin 26 (4875 Hz) at 48000 Hz and bin 80
    // (5000 Hz) at 16000 Hz.
    const int bin = 5000 * 256 / s.rate;
    auto magnitude = [&s, bin](int ear, double x, double y, double z)
    {
        const float* m = s.shMagData + static_cast<size_t>(ear) * 81 * 256;
        return m[bin] + m[256 + bin] * -x + m[2 * 256 + bin] * y + m[3 * 256 + bin] * -z;
    };
    // With y and z at zero, just channels 0 and 1 remain: their sum for a source on the left
    // against their difference for one on the right.
    EXPECT_GT(magnitude(0, -1.0, 0.0, 0.0), 1.5 * magnitude(0, 1.0, 0.0, 0.0));
    EXPECT_GT(magnitude(1, 1.0, 0.0, 0.0), 1.5 * magnitude(1, -1.0, 0.0, 0.0));
}

// The sets are passed by address, and the rate gives each run a distinct, readable name.
INSTANTIATE_TEST_SUITE_P(Rates, BuiltInSet, ::testing::Values(&k48, &k16),
                         [](const ::testing::TestParamInfo<const BuiltIn*>& info) {
                             return info.param->rate == 48000 ? std::string("At48000")
                                                              : std::string("At16000");
                         });

TEST(BuiltInSets, ArraySizes)
{
    // 439 directions times 2 ears times 128 taps. sizeof needs the arrays themselves here, as the
    // pointers in BuiltIn have lost the length.
    EXPECT_EQ(sizeof(DataSet48000::HRTFData::data) / sizeof(float), 112384u);
    EXPECT_EQ(sizeof(DataSet48000::HRTFData::delay) / sizeof(int), 878u);
    EXPECT_EQ(sizeof(DataSet48000::HRTFData::shData) / sizeof(float), 41472u);
    EXPECT_EQ(sizeof(DataSet48000::HRTFData::shMagData) / sizeof(float), 41472u);
    EXPECT_EQ(sizeof(DataSet16000::HRTFData::data) / sizeof(float), 36876u);
    EXPECT_EQ(sizeof(DataSet16000::HRTFData::delay) / sizeof(int), 878u);
    // 2 ears times 81 channels times 85 taps; the magnitude table keeps 256 bins and so has the
    // same size as at 48000 Hz.
    EXPECT_EQ(sizeof(DataSet16000::HRTFData::shData) / sizeof(float), 13770u);
    EXPECT_EQ(sizeof(DataSet16000::HRTFData::shMagData) / sizeof(float), 41472u);
}

TEST(BuiltInSets, SixteenKilohertzShBlocksEndWithAZeroTap)
{
    // One block for each ear and channel, 162 in all, with index 84 the last of its 85 taps.
    for (int b = 0; b < 2 * 81; ++b)
        EXPECT_EQ(DataSet16000::HRTFData::shData[b * 85 + 84], 0.0f) << "block " << b;
}

TEST(BuiltInSets, DelayAnchorsAndRange)
{
    const int* d = DataSet48000::HRTFData::delay;
    struct Anchor
    {
        int dir;
        int left;
        int right;
    };
    const Anchor anchors[] = {
        {0, 45, 45},                     // pole below
        {438, 45, 45},                   // pole above
        {directionAt(9, 0.0), 45, 45},   // straight ahead
        {directionAt(9, 180.0), 45, 45}, // straight behind
        {directionAt(9, 90.0), 63, 34},  // right side
    };
    for (const Anchor& a : anchors)
    {
        EXPECT_EQ(d[a.dir * 2], a.left) << "direction " << a.dir;
        EXPECT_EQ(d[a.dir * 2 + 1], a.right) << "direction " << a.dir;
    }
    for (int i = 0; i < 878; ++i)
    {
        // The limits are the two delays of the right-side anchor, so no direction separates the
        // ears further than that one.
        EXPECT_GE(d[i], 34);
        EXPECT_LE(d[i], 63);
        // A third of the delay for a third of the rate, then a fixed 30 samples on top: 34 becomes
        // 11 + 30 = 41 and 63 becomes 21 + 30 = 51.
        const int expected16 = static_cast<int>(std::lround(d[i] / 3.0)) + 30;
        EXPECT_EQ(DataSet16000::HRTFData::delay[i], expected16) << "entry " << i;
        EXPECT_GE(DataSet16000::HRTFData::delay[i], 41);
        EXPECT_LE(DataSet16000::HRTFData::delay[i], 51);
    }
}

// Nothing jumps across the lowest measured ring (-40 degrees) or across the mirror seam at 180
// degrees: neighbouring rings differ there no more than measured neighbours do elsewhere.
TEST(BuiltInSets, NoSeamBelowTheMeasurementsOrAtTheMirror)
{
    const BuiltIn& s = k48;
    for (double az : {0.0, 90.0, 180.0})
        for (int e = 0; e < 2; ++e)
        {
            // Rings 3 to 7 lie at -60, -50, -40, -30 and -20 degrees.
            const double above = spectralDistance(s, directionAt(6, az), directionAt(7, az), e);
            // From -40 to -50 degrees, the step that leaves the measured rings.
            const double across = spectralDistance(s, directionAt(5, az), directionAt(4, az), e);
            const double below = spectralDistance(s, directionAt(4, az), directionAt(3, az), e);
            EXPECT_LT(across, 1.5 * std::max(above, below) + 0.5) << "azimuth " << az << " ear " << e;
            // A large `below` would loosen the limit on `across`, so it needs this bound of its
            // own.
            EXPECT_LT(below, 5.0) << "azimuth " << az << " ear " << e;
        }
    // On the horizontal ring, 180 degrees is followed (mirrored) by 175 with the ears exchanged:
    // the step across 180 matches the step from 170 to 175.
    const int ring = 9;
    const int last = firstOfRing(ring) + kCounts[ring] - 1;
    for (int e = 0; e < 2; ++e)
    {
        // Both ears are identical at 180 degrees, so comparing the same ear here, for both ears in
        // turn, also covers the exchanged ears on the mirrored side.
        const double seam = spectralDistance(s, last, last - 1, e);
        const double before = spectralDistance(s, last - 1, last - 2, e);
        EXPECT_LT(seam, 2.0 * before + 0.5) << "ear " << e;
    }
}

} // namespace
