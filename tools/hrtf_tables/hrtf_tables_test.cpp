// The HRTF table generator against the SOFA measurements it reads: the stored responses reproduce
// the measured ones, the delays follow the measured interaural time differences, and the
// spherical-harmonic conventions and fits behave as their consumers expect.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dataset_file.h"
#include "hrtf_pipeline.h"

namespace
{

const double kPi = 3.14159265358979323846;

class HrtfTablesTool : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        measured_ = new hrtf_tables::MeasuredSet;
        ASSERT_TRUE(hrtf_tables::loadSofa(KYR_SOFA_FILE, measured_, &error)) << error;
        tables_ = new hrtf_tables::Tables(hrtf_tables::buildTables(*measured_));
    }
    static void TearDownTestSuite()
    {
        delete tables_;
        delete measured_;
    }
    static hrtf_tables::MeasuredSet* measured_;
    static hrtf_tables::Tables* tables_;
};
hrtf_tables::MeasuredSet* HrtfTablesTool::measured_ = nullptr;
hrtf_tables::Tables* HrtfTablesTool::tables_ = nullptr;

// Third-octave band levels in dB from 1 kHz to 12.5 kHz, plain DFT sums at the sequence's rate.
template <typename T> std::vector<double> bandLevels(const T* x, int length, double rate, double gain)
{
    std::vector<double> levels;
    for (double centre = 1000.0; centre <= 12600.0; centre *= std::pow(2.0, 1.0 / 3.0))
    {
        double energy = 0.0;
        int count = 0;
        for (double f = centre * std::pow(2.0, -1.0 / 6.0); f < centre * std::pow(2.0, 1.0 / 6.0); f += 25.0)
        {
            double re = 0.0, im = 0.0;
            for (int t = 0; t < length; ++t)
            {
                re += gain * x[t] * std::cos(2.0 * kPi * f * t / rate);
                im -= gain * x[t] * std::sin(2.0 * kPi * f * t / rate);
            }
            energy += re * re + im * im;
            ++count;
        }
        levels.push_back(10.0 * std::log10(energy / count + 1e-20));
    }
    return levels;
}

// Third-octave band levels in dB of responses of one rate and length, by plain DFT sums at 25 Hz
// steps (the sines and cosines tabled once), bands centred from firstCentre to lastCentre Hz.
class BandMeter
{
public:
    BandMeter(double rate, int length, double firstCentre, double lastCentre) : length_(length)
    {
        for (double c = firstCentre; c <= lastCentre * 1.001; c *= std::pow(2.0, 1.0 / 3.0))
        {
            const size_t start = cos_.size() / length_;
            for (double f = c * std::pow(2.0, -1.0 / 6.0); f < c * std::pow(2.0, 1.0 / 6.0); f += 25.0)
                for (int t = 0; t < length; ++t)
                {
                    cos_.push_back(std::cos(2.0 * kPi * f * t / rate));
                    sin_.push_back(std::sin(2.0 * kPi * f * t / rate));
                }
            bands_.push_back({start, cos_.size() / length_});
        }
    }
    template <typename T> std::vector<double> levels(const T* x) const
    {
        std::vector<double> out;
        for (const auto& [first, end] : bands_)
        {
            double energy = 0.0;
            for (size_t k = first; k < end; ++k)
            {
                double re = 0.0, im = 0.0;
                for (int t = 0; t < length_; ++t)
                {
                    re += x[t] * cos_[k * length_ + t];
                    im -= x[t] * sin_[k * length_ + t];
                }
                energy += re * re + im * im;
            }
            out.push_back(10.0 * std::log10(energy / (end - first) + 1e-20));
        }
        return out;
    }

private:
    int length_;
    std::vector<double> cos_, sin_;
    std::vector<std::pair<size_t, size_t>> bands_;
};

// Grid direction of a measured direction that lies on the grid, -1 for one that does not; those on
// the left are the grid's mirror images (ears exchanged).
int gridDirection(const hrtf_tables::Measurement& m)
{
    const int ring = static_cast<int>(std::lround((m.elevation + 90.0) / 10.0));
    const int n = hrtf_tables::kAzimuthCounts[ring];
    const double pos = n == 1 ? 0.0 : std::fabs(m.azimuth) * (n - 1) / 180.0;
    if (std::fabs(pos - std::lround(pos)) > 1e-9) return -1;
    int dir = static_cast<int>(std::lround(pos));
    for (int r = 0; r < ring; ++r)
        dir += hrtf_tables::kAzimuthCounts[r];
    return dir;
}

TEST_F(HrtfTablesTool, ReadsTheKemarMeasurements)
{
    EXPECT_EQ(measured_->sampleRate, 44100);
    EXPECT_EQ(measured_->measurements.size(), 710u);
}

TEST_F(HrtfTablesTool, MissingFileIsReported)
{
    hrtf_tables::MeasuredSet m;
    std::string error;
    EXPECT_FALSE(hrtf_tables::loadSofa("/nonexistent/file.sofa", &m, &error));
    EXPECT_FALSE(error.empty());
}

// Every grid direction that coincides with a measured one carries the measured spectrum (its
// third-octave band levels, computed here from the 44100 Hz data) within a small error.
TEST_F(HrtfTablesTool, MeasuredDirectionsAreReproduced)
{
    const hrtf_tables::BuiltSet& s = tables_->set48;
    int compared = 0;
    double worstRms = 0.0;
    for (const hrtf_tables::Measurement& m : measured_->measurements)
    {
        if (m.azimuth < 0.0) continue;
        const int ring = static_cast<int>(std::lround((m.elevation + 90.0) / 10.0));
        const int n = hrtf_tables::kAzimuthCounts[ring];
        const double pos = n == 1 ? 0.0 : m.azimuth * (n - 1) / 180.0;
        if (std::fabs(pos - std::lround(pos)) > 1e-9) continue;
        int dir = static_cast<int>(std::lround(pos));
        for (int r = 0; r < ring; ++r)
            dir += hrtf_tables::kAzimuthCounts[r];
        for (int e = 0; e < 2; ++e)
        {
            const std::vector<double> ref =
                bandLevels(m.ir[e].data(), static_cast<int>(m.ir[e].size()), 44100.0, tables_->report.gain);
            const std::vector<double> got =
                bandLevels(&s.data[(static_cast<size_t>(dir) * 2 + e) * s.taps], s.taps, 48000.0, 1.0);
            double sum = 0.0;
            for (size_t b = 0; b < ref.size(); ++b)
                sum += (ref[b] - got[b]) * (ref[b] - got[b]);
            const double rms = std::sqrt(sum / ref.size());
            worstRms = std::max(worstRms, rms);
            EXPECT_LT(rms, 1.5) << "azimuth " << m.azimuth << " elevation " << m.elevation << " ear " << e;
        }
        ++compared;
    }
    EXPECT_GT(compared, 150);
    RecordProperty("worst_band_rms_db", std::to_string(worstRms));
}

// The 16000 Hz set against KEMAR at every measured direction on the grid (left and right), in
// third-octave bands from 400 Hz to 6.3 kHz with one overall gain removed: its notch floor leaves
// the measured dips in place, so the band levels and the level differences between the ears follow
// the measurements closely, and the tool's own figure agrees with this plainer computation.
TEST_F(HrtfTablesTool, SixteenKilohertzSetFollowsTheMeasurements)
{
    const hrtf_tables::BuiltSet& s = tables_->set16;
    const int measuredLength = static_cast<int>(measured_->measurements[0].ir[0].size());
    const BandMeter measuredBands(measured_->sampleRate, measuredLength, 400.0, 6300.0);
    const BandMeter storedBands(16000.0, s.taps, 400.0, 6300.0);
    std::vector<double> diff[2]; // stored minus measured, per ear: directions x bands
    for (const hrtf_tables::Measurement& m : measured_->measurements)
    {
        const int dir = gridDirection(m);
        if (dir < 0) continue;
        const bool mirrored = m.azimuth < 0.0 && m.elevation < 89.0;
        for (int e = 0; e < 2; ++e)
        {
            const int src = mirrored ? 1 - e : e;
            const std::vector<double> ref = measuredBands.levels(m.ir[e].data());
            const std::vector<double> got =
                storedBands.levels(&s.data[(static_cast<size_t>(dir) * 2 + src) * s.taps]);
            for (size_t b = 0; b < ref.size(); ++b)
                diff[e].push_back(got[b] - ref[b]);
        }
    }
    ASSERT_GT(diff[0].size(), 250u * 13u);
    double gain = 0.0;
    for (int e = 0; e < 2; ++e)
        for (double d : diff[e])
            gain += d / (2.0 * diff[0].size());
    double lsd = 0.0, ild = 0.0;
    for (size_t i = 0; i < diff[0].size(); ++i)
    {
        lsd += (diff[0][i] - gain) * (diff[0][i] - gain) + (diff[1][i] - gain) * (diff[1][i] - gain);
        ild += (diff[1][i] - diff[0][i]) * (diff[1][i] - diff[0][i]);
    }
    lsd = std::sqrt(lsd / (2.0 * diff[0].size()));
    ild = std::sqrt(ild / diff[0].size());
    EXPECT_LT(lsd, 0.35);
    EXPECT_LT(ild, 0.45);
    const hrtf_tables::PipelineReport& r = tables_->report;
    EXPECT_NEAR(r.fidelity16.logSpectralDistance, lsd, 0.05);
    EXPECT_NEAR(r.fidelity16.ildError, ild, 0.05);
    RecordProperty("log_spectral_distance_db", std::to_string(lsd));
    RecordProperty("ild_error_db", std::to_string(ild));
}

// The notch floor used at 16000 Hz: every floor with a lower error lets some response peak after
// tap 1, and the former 20 dB floor is at least twice as far from the measurements.
TEST_F(HrtfTablesTool, SixteenKilohertzNotchFloorIsTheBestThatKeepsThePeaksInPlace)
{
    const hrtf_tables::PipelineReport& r = tables_->report;
    const hrtf_tables::FloorTrial* used = nullptr;
    const hrtf_tables::FloorTrial* former = nullptr;
    for (const hrtf_tables::FloorTrial& t : r.floorTrials16)
    {
        if (t.floorDb == r.notchFloor16) used = &t;
        if (t.floorDb == 20.0) former = &t;
    }
    ASSERT_TRUE(used && former);
    EXPECT_EQ(used->latePeaks, 0);
    for (const hrtf_tables::FloorTrial& t : r.floorTrials16)
    {
        if (t.fidelity.logSpectralDistance < used->fidelity.logSpectralDistance)
        {
            EXPECT_GT(t.latePeaks, 0) << t.floorDb << " dB";
        }
    }
    EXPECT_GT(former->fidelity.logSpectralDistance, 2.0 * used->fidelity.logSpectralDistance);
    for (int i = 0; i < hrtf_tables::kDirectionCount * 2; ++i)
    {
        const float* x = &tables_->set16.data[static_cast<size_t>(i) * hrtf_tables::kTaps16];
        int peak = 0;
        for (int t = 1; t < hrtf_tables::kTaps16; ++t)
            if (std::fabs(x[t]) > std::fabs(x[peak])) peak = t;
        EXPECT_LE(peak, 1) << "response " << i;
    }
}

// The magnitude field as the volumetric code reads it (single precision sums of the stored channels
// times the direction's harmonics, at the direction it passes) is positive in every bin it reads
// (0 to 128) at every fit direction, the grid and its mirror image, and stays close in decibels to
// the stored response's own magnitude there.
TEST_F(HrtfTablesTool, MagnitudeFieldIsPositiveAtEveryFitDirection)
{
    const int n = hrtf_tables::kSpectrumLength;
    for (const hrtf_tables::BuiltSet* s : {&tables_->set48, &tables_->set16})
    {
        int negative = 0;
        double lowest = 1.0; // smallest ratio of the field to the stored magnitude
        double errDb = 0.0;
        int count = 0;
        for (int ring = 0; ring < hrtf_tables::kRingCount; ++ring)
            for (int a = 0; a < hrtf_tables::kAzimuthCounts[ring]; ++a)
                for (int side : {1, -1})
                {
                    const double az = side * hrtf_tables::gridAzimuth(ring, a);
                    if (side < 0 && (az == 0.0 || az == -180.0)) continue;
                    double v[3], y[81];
                    hrtf_tables::directionVector(az, hrtf_tables::ringElevation(ring), v);
                    v[2] = -v[2];
                    hrtf_tables::ambixHarmonics(8, v, y);
                    int dir = a;
                    for (int r = 0; r < ring; ++r)
                        dir += hrtf_tables::kAzimuthCounts[r];
                    for (int e = 0; e < 2; ++e)
                    {
                        std::vector<float> m(n / 2 + 1, 0.0f);
                        for (int c = 0; c < 81; ++c)
                            for (int b = 0; b <= n / 2; ++b)
                                m[b] += s->shMagData[(static_cast<size_t>(e) * 81 + c) * n + b] *
                                        static_cast<float>(y[c]);
                        const int src = side < 0 ? 1 - e : e;
                        const float* x = &s->data[(static_cast<size_t>(dir) * 2 + src) * s->taps];
                        for (int b = 0; b <= n / 2; ++b)
                        {
                            double re = 0.0, im = 0.0;
                            for (int t = 0; t < s->taps; ++t)
                            {
                                re += x[t] * std::cos(2.0 * kPi * b * t / n);
                                im -= x[t] * std::sin(2.0 * kPi * b * t / n);
                            }
                            negative += m[b] <= 0.0f;
                            lowest = std::min(lowest, m[b] / std::sqrt(re * re + im * im));
                            const double d =
                                20.0 * std::log10(std::max(1e-9, static_cast<double>(std::fabs(m[b]))) /
                                                  std::max(1e-9, std::sqrt(re * re + im * im)));
                            errDb += d * d;
                            ++count;
                        }
                    }
                }
        EXPECT_EQ(negative, 0) << s->sampleRate << " Hz";
        // Not merely positive: nowhere more than 20 dB under the stored magnitude, far from where
        // single-precision sums could cross zero.
        EXPECT_GT(lowest, 0.1) << s->sampleRate << " Hz";
        EXPECT_LT(std::sqrt(errDb / count), 2.0) << s->sampleRate << " Hz";
        const hrtf_tables::MagnitudeFieldFigures& f =
            s->sampleRate == 48000 ? tables_->report.shMag48 : tables_->report.shMag16;
        EXPECT_EQ(f.negativeBins, 0);
        EXPECT_LT(f.errorDb, 2.0);
    }
}

// The delays follow a spherical-head model fitted to the measured interaural time differences.
TEST_F(HrtfTablesTool, DelaysFollowTheMeasuredInterauralTimeDifferences)
{
    const hrtf_tables::PipelineReport& r = tables_->report;
    EXPECT_NEAR(r.measuredItd90, 63 - 34, 2.0);
    EXPECT_LT(r.itdRmsError, 2.0);
    EXPECT_NEAR(r.itdScale, r.itdScaleFitted, 1.0);
}

TEST_F(HrtfTablesTool, SphericalHarmonicFitsConvergeWithOrder)
{
    const hrtf_tables::PipelineReport& r = tables_->report;
    for (const double* e : {r.shError48, r.shError16})
    {
        EXPECT_GT(e[0], e[1]);
        EXPECT_GT(e[1], e[2]);
        EXPECT_LT(e[2], 0.2);
    }
    EXPECT_LT(r.shMagError48, 0.15);
    EXPECT_LT(r.shMagError16, 0.15);
    // Interaural level difference at azimuth 90: right ear louder, about the stored value at order 8.
    EXPECT_GT(r.ildMeasured90, 6.0);
    EXPECT_NEAR(r.ildDecoded90[2], r.ildMeasured90, 2.0);
    EXPECT_GT(r.ildDecoded90[0], 0.5 * r.ildMeasured90);
    EXPECT_GT(r.ildDecoded90[1], r.ildDecoded90[0]);
}

struct HarmonicCase
{
    const char* name;
    double v[3];
    double decoder[4]; // (1, left, up, forward)
    double ambix[4];   // (1, -x, y, -z)
};

TEST(HrtfTablesHarmonics, FirstOrderConventions)
{
    const HarmonicCase cases[] = {
        {"right", {1, 0, 0}, {1, -1, 0, 0}, {1, -1, 0, 0}},
        {"up", {0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}},
        {"forward", {0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, -1}},
        {"left-back",
         {-std::sqrt(0.5), 0, -std::sqrt(0.5)},
         {1, std::sqrt(0.5), 0, -std::sqrt(0.5)},
         {1, std::sqrt(0.5), 0, std::sqrt(0.5)}},
    };
    for (const HarmonicCase& c : cases)
    {
        double d[81], a[81];
        hrtf_tables::decoderHarmonics(8, c.v, d);
        hrtf_tables::ambixHarmonics(8, c.v, a);
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_NEAR(d[i], c.decoder[i], 1e-12) << c.name << " channel " << i;
            EXPECT_NEAR(a[i], c.ambix[i], 1e-12) << c.name << " channel " << i;
        }
    }
}

// SN3D: over the sphere, harmonics of degree l are orthogonal with squared norm 4 pi / (2l + 1).
TEST(HrtfTablesHarmonics, Sn3dOrthogonality)
{
    const int steps = 180;
    std::vector<double> gram(81 * 81, 0.0);
    double y[81];
    for (int i = 0; i < steps; ++i)
    {
        const double el = -kPi / 2 + (i + 0.5) * kPi / steps;
        for (int j = 0; j < 2 * steps; ++j)
        {
            const double az = (j + 0.5) * kPi / steps;
            const double v[3] = {std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el)};
            const double w = std::cos(el) * (kPi / steps) * (kPi / steps);
            hrtf_tables::decoderHarmonics(8, v, y);
            for (int p = 0; p < 81; ++p)
                for (int q = 0; q < 81; ++q)
                    gram[p * 81 + q] += w * y[p] * y[q];
        }
    }
    for (int p = 0; p < 81; ++p)
        for (int q = 0; q < 81; ++q)
        {
            const int l = static_cast<int>(std::sqrt(p + 0.5));
            const double expected = p == q ? 4.0 * kPi / (2 * l + 1) : 0.0;
            EXPECT_NEAR(gram[p * 81 + q], expected, 2e-3) << p << ", " << q;
        }
}

} // namespace

namespace
{
// A set written as a data set file parses back, through the library's reader, to the same arrays.
TEST_F(HrtfTablesTool, WrittenDataSetFileReadsBack)
{
    for (const hrtf_tables::BuiltSet* s : {&tables_->set48, &tables_->set16})
    {
        HRTFDataSet set = hrtf_tables::makeDataSet(*s);
        const std::string path =
            std::string(KYR_TEST_OUTPUT_DIR) + "/builtin_" + std::to_string(s->sampleRate) + ".hrtf";
        ASSERT_EQ(writeHRTFDataSet(path.c_str(), &set, s->sampleRate), 0);
        HRTFDataSet back;
        ASSERT_EQ(readHRTFDataSet(path.c_str(), &back), 0);
        EXPECT_EQ(back.Header.SampleRate, static_cast<uint32_t>(s->sampleRate));
        EXPECT_EQ(back.Header.AmbisonicOrder, 8u);
        EXPECT_EQ(back.Header.SpectrumLength, 256u);
        EXPECT_EQ(back.Header.ElevationCount, 19);
        EXPECT_EQ(std::memcmp(back.HRTFData, s->data.data(), s->data.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(back.Delays, s->delay.data(), s->delay.size() * sizeof(int)), 0);
        EXPECT_EQ(
            std::memcmp(back.HRTFSphericalHarmonicData, s->shData.data(), s->shData.size() * sizeof(float)),
            0);
        EXPECT_EQ(std::memcmp(back.HRTFSphericalHarmonicMagnitudeData, s->shMagData.data(),
                              s->shMagData.size() * sizeof(float)),
                  0);
    }
}
} // namespace
