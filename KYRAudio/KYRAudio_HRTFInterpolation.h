// HRIR lookup for one direction: azimuth and elevation of a vector, the four measured responses
// around a direction in an HRTF data set, their blend by one of six methods, conversion of a
// response to the system sample rate and the interaural delay of a spherical head. Stateless free
// functions; none takes a lock and none allocates.
#ifndef KYRAUDIO_HRTFINTERPOLATION_H
#define KYRAUDIO_HRTFINTERPOLATION_H

#include "Extras/KYR_Math.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_VeltraHQ_Types.h"

struct SnowmanConfig;

// How interpolateHRTF blends the responses around a direction. Values 0 to 4 equal the public
// kyrAudioHRTFInterpolationMethod values.
// Backed by int: a caller's method number outside the list is a valid value (it renders silence).
enum InterpolationMethod : int
{
    InterpolationMethod_ChooseNearest = 0,   // one stored response, copied
    InterpolationMethod_Blend = 1,           // blend, each response shifted by its onset delay
    InterpolationMethod_BlendMinDelay = 2,   // blend of the stored (delay-free) responses
    InterpolationMethod_PhaseTruncation = 3, // blended magnitude, phase of one entry
    InterpolationMethod_PhaseLerp = 4,       // blended magnitude, blended phase
    InterpolationMethod_NoPhase = 5          // blended magnitude, zero phase
};

namespace KyrHQ
{
// Length of every response buffer the interpolation writes.
static const int kHRIRBufferLength = HRIR_LENGTH;
static_assert(DEFAULT_HRTF_LENGTH == HRIR_LENGTH, "a data set's default responses are whole HRIRs");

// Largest head radius, in metres, that the interaural delay uses; larger radii are taken as this.
static const float kMaxHeadRadius = 1.0f;

// The four grid responses around a direction: entries 0 and 1 lie in the lower ring, 2 and 3 in
// the upper ring.
struct InterpolationSample
{
    int indices[4];  // response indices into the data set; -1 when the set holds no response
    bool flipped[4]; // the entry is used with its ears exchanged (left half of the circle)
    float x[2];      // position between entries 0 and 1 (x[0]) and 2 and 3 (x[1]), 0 to 1
    float y;         // position between the lower and the upper ring, 0 to 1
    InterpolationMethod method;
};

// Degrees: 0 ahead (+z), +90 right (+x), -90 left, +-180 behind.
float calculateAzimuth(const KYR::Vector3<float>& vec);
// Degrees above the horizontal plane.
float calculateElevation(const KYR::Vector3<float>& vec);
// Length of vector and its angles; both angles are 0 when the length is 0.01 or less.
void vectorToDistanceAndAngles(KYR::Vector3<float> vector, float* distance, float* azimuth, float* elevation);

// Taps per ear stored for each direction of a set at sampleRate: 128 at 48000 Hz, 42 at 16000 Hz.
int hrtfTapsPerEar(uint32_t sampleRate);

// Fills every field of sample but method. Indices always lie within the responses the set's
// azimuth counts announce.
void angleToIndex(const HRTFDataSet& data, float azimuth, float elevation, InterpolationSample* sample);

// The entry (0 to 3) of sample that InterpolationMethod_ChooseNearest copies.
int nearestEntry(const InterpolationSample& sample);
// The bilinear weights of sample's four entries, as the blending methods apply them.
void bilinearWeights(const InterpolationSample& sample, float* weights);

// The stored response that InterpolationMethod_ChooseNearest copies into channel (0 left, 1
// right) for sample, or null when the set holds none (the copy is then zeros). *taps receives the
// number of taps the copy takes from it (the set's taps per ear, at most 128); the copy's
// remaining taps are zeros.
const float* nearestResponse(const HRTFDataSet& data, const InterpolationSample& sample, int channel,
                             int* taps);

// Writes channels firstChan..lastChan (0 left, 1 right) of ir[0] and ir[1], each at least 128
// floats, with the response sample.method gives.
void interpolateHRTF(const HRTFDataSet& data, const InterpolationSample& sample, float** ir, int firstChan,
                     int lastChan);

// 128 samples in, 64 {magnitude, phase} pairs out (ordered real spectrum; value 0 holds the
// DC and Nyquist pair).
void convertToMagnitudePhase(const float* ir, complex* magPhase);

// Converts length taps of ir from srcRate to destRate in place; the output count is computed as if
// the input were at 48000 Hz, and the rest of the buffer is cleared. Nothing happens for equal
// rates or a destination rate outside 16000 to 48000 Hz.
void resampleInPlace(float* ir, int length, int srcRate, int destRate, bool highQuality);

// The 3528-tap low-pass prototype of the 147/160 polyphase resampler (147 phases of 24 taps, tap j
// of phase p at [p + 147 j]); each phase sums to 1.
const float* resamplerPrototype147x160();
static const int kResamplerPhases = 147;
static const int kResamplerTapsPerPhase = 24;
static const int kResamplerPrototypeLength = kResamplerPhases * kResamplerTapsPerPhase;

// Interaural delays in samples of a spherical head for a source at relativePosition (listener
// frame): delay[0] left ear, delay[1] right ear.
void getITD(KYR::Vector3<float> relativePosition, const SnowmanConfig& snowman, int sampleRate,
            float outsideness, int* delay);

// Largest interaural delay of a sphere of sphereRadius metres, in seconds, at least 0.0009375.
float calculateMaxSphereDelay(float sphereRadius);
} // namespace KyrHQ

#endif
