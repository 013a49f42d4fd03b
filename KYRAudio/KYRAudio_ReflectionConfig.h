// The parameter block of one impulse-response rebuild (direct path, early reflections, per-source
// tail, shared reverb) and the near-field state it carries: per-ear level differences, head-shadow
// strengths and the first-order low-pass bank that applies the shadow. Also the distance
// attenuation modes and the level constants every synthesised response shares.
#ifndef KYRAUDIO_REFLECTIONCONFIG_H
#define KYRAUDIO_REFLECTIONCONFIG_H

#include "KYRAudio_IIRFilters.h"
#include "KYRAudio_VeltraHQ_Types.h"

// How a source's level follows its distance. Values equal the public
// kyrAudioSourceAttenuationMode values.
enum AttenuationMode
{
    AttenuationMode_None = 0,          // level 0.4 whatever the distance
    AttenuationMode_Fixed = 1,         // level 0.4 times the fixed gain
    AttenuationMode_InverseSquared = 2 // the inverse-square curve over the attenuation range
};

namespace KyrHQ
{
struct HRTFContext;
class VolumetricScratch;

// Overall level of every response the engine synthesises.
static const float RESPONSE_LEVEL = 0.4f;
// Shared-reverb send gain of a source inside its minimum distance.
static const float REVERB_SEND_GAIN = 0.105f;
// Longest response a rebuild writes, in samples.
static const int REBUILD_IR_LENGTH_MAXIMUM = 32768;
// Taps of the simple response (one interpolated HRIR pair).
static const int SIMPLE_IR_LENGTH = HRIR_LENGTH;
// Samples of a rebuild's synthesis scratch.
static const int REBUILD_SCRATCH_LENGTH = 1024;

// Near-field parameters of one rebuild. Lanes 0 and 2 of the head-shadow bank carry the left ear,
// lanes 1 and 3 the right ear.
struct NearfieldStates
{
    Dsp::IIR1FilterV4 HSfilters;  // head-shadow low-pass filters
    Dsp::IIR1FilterV4 ITDfilters; // a second bank: required; nothing reads it
    float headRadius;             // metres
    float HSkw0;                  // head-shadow corner, radians per sample
    float HSrcpKw0;               // required; nothing reads it
    float HSnormalizer;           // required; nothing reads it
    float maxItd;                 // seconds: required; nothing reads it
    float diffracMin;             // head-shadow scale, 1 / (NFdist - headRadius)
    float NFdist;                 // near-field distance; 0 when the near field is off
    float ILDscale;               // 1 / (NFdist - headRadius)
    float ILDs[2];                // per-ear gains applied to the response (left, right)
    float azs[2];                 // per-ear azimuths, degrees: required; nothing reads it
    float diff[2];                // per-ear head-shadow strengths
    float actualDistance;         // source distance, at least the head radius
    float wetGainNormalized;      // near-field factor of the reverb send

    // Sets the head model and the near-field distance. The near field is on only for
    // 0 < hRadius < nearFieldRadius; a non-finite radius or distance leaves it off.
    void Init(int sampleRate, float hRadius, float nearFieldRadius);
    // actualDistance = max(d, headRadius).
    void SetActualDistance(float d);
    // The source is inside the near field (which is on).
    bool NearSource() const { return NFdist > 0.0f && NFdist > actualDistance; }
    // The per-ear gains of a looked-up response: a near source's reflections carry the near
    // field's send factor; everything else is neutral.
    void SetLookupGains() { ILDs[0] = ILDs[1] = NearSource() ? wetGainNormalized : 1.0f; }
};

// Parameter block of one rebuild; zero-filled before use.
struct alignas(16) ReflectionConfig
{
    HRTFContext* context;
    float rangeMin; // attenuation range, metres
    float rangeMax;
    AttenuationMode mode;
    float radius; // source radius, metres
    bool timeOfArrivalEnabled;
    int levelMin; // reflection orders rendered: levelMin up to levelMax - 1 (0 is the direct sound)
    int levelMax;
    int irLengthMax;
    float* scratch; // 1024 floats; 256 do for a walk without near field
    NearfieldStates NFstates;
    float* coefs;                // 81 spherical-harmonic coefficients, written by the volumetric path
    VolumetricScratch* fftSetup; // FFT setup and scratch of the volumetric path
    // The system rate the responses are built at, from the snapshot the rebuild's owner takes
    // (the builders read it here rather than through context).
    int sampleRate;
};
} // namespace KyrHQ

#endif
