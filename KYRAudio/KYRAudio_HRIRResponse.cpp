#include "KYRAudio_HRIRResponse.h"

#include <math.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "KYRAudio_DspUtils.h"
#include "KYRAudio_VolumetricMath.h"

namespace KyrHQ
{
namespace
{
const float kNearFieldElevationLimit = 89.9f;
// Scratch of the near field: samples 0 to 255 hold the HRIR pair of an image on the image-source
// path, the four-lane frames of the head shadow follow, then the unused copies of lanes 2 and 3.
const int kHeadShadowOffset = 256;
const int kHeadShadowSpareOffset = kHeadShadowOffset + 4 * SIMPLE_IR_LENGTH;
static_assert(kHeadShadowSpareOffset + 2 * SIMPLE_IR_LENGTH <= REBUILD_SCRATCH_LENGTH,
              "the near field fits the effect's scratch");

// An angle in degrees brought into [-180, 180] by at most one turn.
inline float wrapHalfTurn(float degrees)
{
    if (degrees > 180.0f) return degrees - 360.0f;
    if (degrees < -180.0f) return degrees + 360.0f;
    return degrees;
}

inline float clampUnit(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// Volumetric synthesis of a source with a radius from the data set's spherical-harmonic
// magnitude spectra; false when it produced no response, so the point-source lookup runs. A set
// registered without magnitude spectra renders every source as a point.
bool synthesiseVolumetricHRTF(const HRTFDataSet& data, float distance, float radius,
                              KYR::Vector3<float> direction, float* outsideness, VolumetricScratch* scratch,
                              float* coefs, float** ir)
{
    if (scratch == nullptr || data.HRTFSphericalHarmonicMagnitudeData == nullptr) return false;
    calculateVolumetricHRTF(data, distance, radius, direction, outsideness, scratch, coefs, ir);
    return true;
}

// Both ears of one direction, blended by method, at the system rate.
void lookupBothEars(const HRTFDataSet& data, float azimuth, float elevation, InterpolationMethod method,
                    int systemRate, float** ir)
{
    InterpolationSample sample;
    angleToIndex(data, azimuth, elevation, &sample);
    sample.method = method;
    interpolateHRTF(data, sample, ir, 0, 1);
    const int dataRate = static_cast<int>(data.Header.SampleRate);
    if (dataRate != systemRate)
    {
        const bool highQuality = method != InterpolationMethod_ChooseNearest;
        resampleInPlace(ir[0], SIMPLE_IR_LENGTH, dataRate, systemRate, highQuality);
        resampleInPlace(ir[1], SIMPLE_IR_LENGTH, dataRate, systemRate, highQuality);
    }
}

// Near-field response of the direct sound: each ear's HRIR from the direction seen from that ear,
// the per-ear level difference and the head-shadow low-pass.
void nearFieldResponse(const HRTFDataSet& data, float azimuth, float elevation, ReflectionConfig& config,
                       float** ir)
{
    NearfieldStates& nf = config.NFstates;
    const float el = std::max(-kNearFieldElevationLimit, std::min(elevation, kNearFieldElevationLimit));
    const float ce = cosf(el * DEGREES_TO_RADIANS);

    const float aL = wrapHalfTurn(azimuth + 90.0f);
    const float aR = wrapHalfTurn(azimuth - 90.0f);
    const float st[2] = {cosf(aL * 0.5f * DEGREES_TO_RADIANS), cosf(aR * 0.5f * DEGREES_TO_RADIANS)};

    // Level: the ear facing the source keeps 1, the far ear falls to 1 - m as the source nears.
    const float d = std::max(nf.actualDistance, nf.headRadius);
    const float m = clampUnit(ce * (1.0f - (d - nf.headRadius) * nf.ILDscale));
    const float e = ce * (nf.NFdist - d) * nf.diffracMin;
    for (int ear = 0; ear < 2; ++ear)
    {
        nf.ILDs[ear] = (1.0f - m) + std::max(st[ear], 0.0f) * m;
        const float shadow = (1.0f - st[ear]) * e;
        const float shadow2 = shadow * shadow;
        nf.diff[ear] = shadow2 * shadow2;
    }

    for (int lane = 0; lane < 4; ++lane)
    {
        const int ear = lane & 1;
        Dsp::IIR1Filter::sCalcCoeffsFromMode(Dsp::LPF, nf.diff[ear], nf.HSfilters.a1_[lane],
                                             nf.HSfilters.b0_[lane], nf.HSfilters.b1_[lane]);
        nf.HSfilters.mode_[lane] = Dsp::LPF;
    }

    // Parallax: the direction of the source as seen from each ear.
    const int systemRate = config.sampleRate;
    const int dataRate = static_cast<int>(data.Header.SampleRate);
    const float sa = sinf(azimuth * DEGREES_TO_RADIANS);
    const float ca = cosf(azimuth * DEGREES_TO_RADIANS);
    for (int ear = 0; ear < 2; ++ear)
    {
        const float earX = ear == 0 ? -nf.headRadius : nf.headRadius;
        const float earAzimuth = atan2f(d * sa - earX, d * ca) * RADIANS_TO_DEGREES;
        nf.azs[ear] = earAzimuth;
        InterpolationSample sample;
        angleToIndex(data, earAzimuth, el, &sample);
        sample.method = InterpolationMethod_BlendMinDelay;
        interpolateHRTF(data, sample, ir, ear, ear);
        if (dataRate != systemRate) resampleInPlace(ir[ear], SIMPLE_IR_LENGTH, dataRate, systemRate, true);
    }

    // Head shadow: frames (left, right, left, right) through the four-lane low-pass.
    float* frames = config.scratch + kHeadShadowOffset;
    Dsp::interleave4x32(ir[0], ir[1], ir[0], ir[1], frames, SIMPLE_IR_LENGTH);
    for (int lane = 0; lane < 4; ++lane)
        nf.HSfilters.x1_[lane] = nf.HSfilters.y1_[lane] = 0.0f;
    nf.HSfilters.processBuffer(frames, frames, SIMPLE_IR_LENGTH);
    float* spare = config.scratch + kHeadShadowSpareOffset;
    Dsp::deinterleave4x32(frames, ir[0], ir[1], spare, spare + SIMPLE_IR_LENGTH, SIMPLE_IR_LENGTH);
}
} // namespace

void NearfieldStates::Init(int sampleRate, float hRadius, float nearFieldRadius)
{
    headRadius = hRadius;
    maxItd = 0.002f;
    ILDs[0] = ILDs[1] = 1.0f;
    wetGainNormalized = 1.0f;
    if (hRadius > 0.0f && hRadius < nearFieldRadius && std::isfinite(nearFieldRadius))
    {
        NFdist = nearFieldRadius;
        HSkw0 = SPEED_OF_SOUND / hRadius / static_cast<float>(sampleRate);
        HSrcpKw0 = static_cast<float>(PI) / HSkw0;
        HSnormalizer = 1.0f / (HSkw0 + 1.0f);
        ILDscale = diffracMin = 1.0f / (nearFieldRadius - hRadius);
    }
    else
    {
        NFdist = 0.0f;
        HSnormalizer = ILDscale = diffracMin = 1.0f;
    }
}

void NearfieldStates::SetActualDistance(float d)
{
    actualDistance = std::max(d, headRadius);
}

void getHRTFInternal(const HRTFDataSet& data, float azimuth, float elevation, float distance,
                     InterpolationMethod method, ReflectionConfig& config, float* outsideness,
                     VolumetricScratch* fftSetup, float* coefs, float** ir, int level)
{
    *outsideness = 1.0f;
    if (coefs != nullptr && HRTF_ModeSHMangitudeEnabled.load(std::memory_order_relaxed) &&
        config.radius > 0.0f)
    {
        const float a = azimuth * DEGREES_TO_RADIANS;
        const float e = elevation * DEGREES_TO_RADIANS;
        const KYR::Vector3<float> direction(sinf(a) * cosf(e), sinf(e), -(cosf(a) * cosf(e)));
        // The direct sound's coefficients are the source's own; its images use a scratch copy.
        float imageCoefs[VOLUMETRIC_COEFFICIENT_COUNT];
        if (synthesiseVolumetricHRTF(data, distance, config.radius, direction, outsideness, fftSetup,
                                     level == 0 ? coefs : imageCoefs, ir))
        {
            // The pair is made at the data set's rate, like a looked-up HRIR pair.
            const int dataRate = static_cast<int>(data.Header.SampleRate);
            const int systemRate = config.sampleRate;
            if (dataRate != systemRate)
                for (int ear = 0; ear < 2; ++ear)
                    resampleInPlace(ir[ear], VOLUMETRIC_IR_LENGTH, dataRate, systemRate, true);
            return;
        }
    }

    NearfieldStates& nf = config.NFstates;
    if (nf.NearSource() && level == 0)
    {
        nearFieldResponse(data, azimuth, elevation, config, ir);
        return;
    }

    lookupBothEars(data, azimuth, elevation, method, config.sampleRate, ir);
    nf.SetLookupGains();
}
} // namespace KyrHQ
