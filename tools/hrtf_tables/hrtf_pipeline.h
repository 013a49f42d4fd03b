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
    double ildMeasured90 = 0.0;     // right minus left ear energy, dB, azimuth 90 elevation 0
    double ildDecoded90[3] = {};    // the same through shData at orders 1, 2, 8
    int peakAtAlignTap48 = 0;       // responses whose largest magnitude is at tap 1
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
