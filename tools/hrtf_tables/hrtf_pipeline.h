// Turns the MIT KEMAR measurements into the library's built-in HRTF data sets (48000 Hz and
// 16000 Hz): resampling, placement on the 19-ring grid, onset removal, symmetry, the fill below
// the lowest measured ring, onset delays, and the spherical-harmonic fits of both conventions.
// Everything is computed in double precision on one thread, so the output is the same on every run.
#ifndef KYR_TOOLS_HRTF_PIPELINE_H
#define KYR_TOOLS_HRTF_PIPELINE_H

#include <string>
#include <vector>

namespace hrtf_tables
{

constexpr int kRingCount = 19;
constexpr int kDirectionCount = 439;
constexpr int kShOrder = 8;
constexpr int kShChannels = (kShOrder + 1) * (kShOrder + 1);
constexpr int kSpectrumLength = 256;
constexpr int kTaps48 = 128;
constexpr int kShTaps48 = 256;
constexpr int kTaps16 = 42;
constexpr int kShTaps16 = 85; // the last tap stays zero
constexpr int kAlignTap = 1;  // stored responses put their first arrival's peak here (48000 Hz)

extern const int kAzimuthCounts[kRingCount];

// Elevation of ring r and azimuth of entry a of that ring, degrees (azimuth 90 = right).
double ringElevation(int ring);
double gridAzimuth(int ring, int index);
// Engine-frame unit vector (x right, y up, z forward) of an azimuth and elevation in degrees.
void directionVector(double azimuthDeg, double elevationDeg, double v[3]);

// Spherical harmonics, ACN order, SN3D, for an engine-frame unit vector.
// Decoder convention: no Condon-Shortley sign, azimuth counter-clockwise from forward towards the
// left; first order reads (1, left, up, forward).
void decoderHarmonics(int order, const double v[3], double* out);
// Magnitude convention: Condon-Shortley sign kept, y polar axis, azimuth from +z towards +x; first
// order reads (1, -x, y, -z).
void ambixHarmonics(int order, const double v[3], double* out);

// One measurement in the grid's frame: azimuth 0 front, 90 right; ear 0 left, ear 1 right.
struct Measurement
{
    double azimuth = 0.0;
    double elevation = 0.0;
    std::vector<double> ir[2];
};

struct MeasuredSet
{
    int sampleRate = 0;
    std::vector<Measurement> measurements;
};

// Reads a SOFA file (SimpleFreeFieldHRIR, two receivers, spherical source positions).
bool loadSofa(const std::string& path, MeasuredSet* out, std::string* error);

// A finished set in the array layouts of the data set format.
struct BuiltSet
{
    int sampleRate = 0;
    int taps = 0;   // per ear and direction
    int shTaps = 0; // per spherical-harmonic block
    std::vector<int> azimuthCounts;
    std::vector<float> data;
    std::vector<int> delay;
    std::vector<float> shData;
    std::vector<float> shMagData;
};

// A set against the measurements at the measured directions that lie on the grid (those on the
// left through the mirrored entry, ears exchanged), so the reference is a measurement, nothing
// interpolated. Third-octave band levels from 400 Hz up to the highest band below 0.45 times the
// set's rate, one overall gain removed.
struct Fidelity
{
    int responses = 0;                // measured responses compared (directions times ears)
    double gainDb = 0.0;              // the one gain removed: mean of stored minus measured levels
    double logSpectralDistance = 0.0; // rms of the band level differences, dB
    double ildError = 0.0;            // rms of the per-band level difference errors (right - left), dB
    double worstLagError = 0.0;       // first arrival (delay plus onset) against the measured one,
                                      // one common latency removed: largest error, samples
    double lowBandError = 0.0;        // mean band difference of the 400, 500 and 630 Hz bands, dB
};

// Band levels and first arrivals of the measurements, computed once and compared with sets.
class FidelityReference
{
public:
    explicit FidelityReference(const MeasuredSet& measured);
    Fidelity measure(const BuiltSet& set) const;

private:
    struct Entry
    {
        int direction; // grid direction
        bool mirrored; // on the left: the grid entry with the ears exchanged
        std::vector<double> levels[2];
        double arrival[2]; // seconds
    };
    std::vector<double> centres_;
    std::vector<Entry> entries_;
};

// One notch floor tried for the 16000 Hz responses.
struct FloorTrial
{
    double floorDb = 0.0;
    int latePeaks = 0; // responses whose largest magnitude lies after tap 1
    Fidelity fidelity;
};

// The spherical-harmonic magnitude field against its fit targets and against the stored responses.
struct MagnitudeFieldFigures
{
    double error = 0.0;   // relative reconstruction error (linear magnitudes)
    double errorDb = 0.0; // rms reconstruction error, dB, bins 0 to N / 2
    // Reconstructed magnitudes below 0, bins 0 to N / 2 (those the volumetric code reads), at the
    // 439 grid directions and both ears (the mirrored fit directions repeat them, ears exchanged).
    int negativeBins = 0;
    int negativeResponses = 0; // grid directions and ears with at least one of them
    // Level difference (right - left, broadband) of the field's magnitudes at a grid direction
    // minus that of the stored responses there: what a source of radius 0.01 m at 3 m (whose cap is
    // below one degree, so the field is read unsmoothed) changes against the point source.
    double jumpMean = 0.0;  // mean of its magnitude over the grid, dB
    double jumpWorst = 0.0; // largest magnitude over the grid, dB
    double jump90 = 0.0;    // at azimuth 90 on the horizontal ring, dB
};

// Figures of the run, for the tool's report and its tests.
struct PipelineReport
{
    double gain = 0.0;           // overall scale applied to the measurements
    double itdScaleFitted = 0.0; // head-model delay scale fitted to the measured ITDs, samples
    double itdScale = 0.0;       // the scale used (clamped so the delay anchors hold)
    double itdRmsError = 0.0;    // model ITD against measured ITD, samples at 48000 Hz
    double measuredItd90 = 0.0;  // measured ITD at azimuth 90 on the horizontal ring, samples
    double shError48[3] = {};    // relative reconstruction error of shData at orders 1, 2, 8
    double shError16[3] = {};
    double shMagError48 = 0.0; // relative reconstruction error of shMagData (order 8)
    double shMagError16 = 0.0;
    double ildMeasured90 = 0.0;            // right minus left ear energy, dB, azimuth 90 elevation 0
    double ildDecoded90[3] = {};           // the same through shData at orders 1, 2, 8
    int peakAtAlignTap48 = 0;              // responses whose largest magnitude is at tap 1
    std::vector<FloorTrial> floorTrials16; // notch floors tried at 16000 Hz
    double notchFloor16 = 0.0;             // the one used: lowest error with every peak at tap 0 or 1
    Fidelity fidelity48;
    Fidelity fidelity16;
    // Magnitude field: the plain least-squares fit (linear) and the fit in decibels that is used.
    MagnitudeFieldFigures shMagLinear48, shMagLinear16;
    MagnitudeFieldFigures shMag48, shMag16;
    int shMagPasses = 0;            // reweighting passes of the fit in decibels (the larger of both sets)
    std::vector<double> onset48[2]; // per measurement and ear: the aligned first-arrival time
};

struct Tables
{
    BuiltSet set48;
    BuiltSet set16;
    PipelineReport report;
};

Tables buildTables(const MeasuredSet& measured);

// C++ source of a set's tables, in hex float literals.
std::string emitSource(const BuiltSet& set, const std::string& regenerateCommand);

} // namespace hrtf_tables

#endif
