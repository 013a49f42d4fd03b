// Volumetric sources: the kernels that turn a data set's spherical-harmonic magnitude spectra into
// a short minimum-phase impulse response for a source seen as a sphere. The direction's ambisonic
// coefficients are smoothed over the spherical cap the sphere covers (cone-weighted cap integral),
// and the summed magnitude becomes a minimum-phase response through the real cepstrum, computed with
// pffft's complex transform in a scratch that the owner keeps between calls.
#ifndef KYRAUDIO_VOLUMETRICMATH_H
#define KYRAUDIO_VOLUMETRICMATH_H

#include <atomic>

#include <pffft.h>

#include "Extras/KYR_Math.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_VeltraHQ_Types.h"
#include "KYRAudio_Export.h"

namespace KyrHQ
{
// Process-wide switches of the volumetric path, written by the public interface from any thread
// and read at every rebuild (relaxed: each is a lone value, no other data is published with it).
// The order is stored as given; readers clamp it to the usable range.
extern "C" KYRA_EXPORT std::atomic<int> HRTF_SphericalHarmonicOrder;  // default 8
extern "C" KYRA_EXPORT std::atomic<bool> HRTF_ModeSHMangitudeEnabled; // default true

// Highest spherical-harmonic order of the volumetric synthesis.
static const int VOLUMETRIC_MAX_ORDER = 8;
// Spectrum lengths above this give silent responses.
static const int VOLUMETRIC_MAX_SPECTRUM_LENGTH = 8096;
// Taps of each synthesised ear response.
static const int VOLUMETRIC_IR_LENGTH = HRIR_LENGTH;

// The order the synthesis uses: HRTF_SphericalHarmonicOrder limited to 0..8 and to the data set's
// ambisonic order.
int volumetricOrder(int dataSetAmbisonicOrder);

// ACN/SN3D coefficients of the given order for a unit direction (SH::ambixHarmonics).
void CalculateAmbisonicCoefs(int order, KYR::Vector3<float> direction, float* gains);

// Antiderivative, at z = 1 - u, of term j of the cap integrand ((1-z)/2)^j (z - cos a)/2, with
// a = 1 - cos a; single-precision powers, double-precision sum.
template <typename T> T shSphereIntegralTerm(int j, float u, float a);

// Cap weight of degree l: [integral from cosAlpha to 1 of P_l(z) (z - cosAlpha)/2 dz] / (1 - cosAlpha)^2;
// 1/4 for l = 0 and every cap.
template <typename T> T shSphereIntegral(int l, T cosAlpha);

// Smooths the order's (order+1)^2 direction coefficients over the cap that a sphere of the given
// radius covers at the given distance (radius > 0). Inside the sphere the cap is a hemisphere and
// the directional terms fade with distance/radius, which goes to *outsideness (1 outside). A cap
// narrower than one degree leaves the coefficients as they are.
void smoothCoefficientsOverCap(int order, float distance, float radius, float* coefs, float* outsideness);

// dest[i].re = ln(|magnitude[i]| + 1.1754944e-38) for i below length; dest[i].im is not written.
void absLog(const float* magnitude, complex* dest, int length);
void absLogSIMD(const float* magnitude, complex* dest, int length);
void absLogScalar(const float* magnitude, complex* dest, int length);

// filter[k] = M(k) (cos p, sin p) with p = scale * filter[k].im, M(k) = magnitude[k] for k <= length/2
// and magnitude[length-k] above (the magnitude is read mirrored for the upper half).
void magPhaseToComplexInPlace(complex* filter, const float* magnitude, float scale, int length);
void magPhaseToComplexInPlaceSIMD(complex* filter, const float* magnitude, float scale, int length);
void magPhaseToComplexInPlaceScalar(complex* filter, const float* magnitude, float scale, int length);

// Whether the complex transform of the cepstral step takes a spectrum of this length: positive,
// at most VOLUMETRIC_MAX_SPECTRUM_LENGTH, a multiple of 16 and one for which pffft builds a setup.
bool isUsableSpectrumLength(int length);

// The complex FFT setup and the heap scratch of the cepstral step, owned by whoever synthesises
// (one per HRTF effect). prepare() reallocates only when the spectrum length changes, so the
// rebuild path allocates nothing while the data set stays the same.
class VolumetricScratch
{
public:
    VolumetricScratch() = default;
    ~VolumetricScratch();
    VolumetricScratch(const VolumetricScratch&) = delete;
    VolumetricScratch& operator=(const VolumetricScratch&) = delete;

    // Makes the scratch ready for spectra of the given length; false (and nothing held) when the
    // length is unusable or memory runs out.
    bool prepare(int length);
    void release();

    int length() const { return mLength; }
    // The length of the last refused prepare(), 0 when none was refused since the last success.
    int refusedLength() const { return mRefusedLength; }
    // The magnitude spectrum to turn into a response: length floats, 16-byte aligned.
    float* magnitude() { return mMagnitude; }

    // Turns magnitude() into a minimum-phase impulse response: taps of it go to ir, and taps past
    // the spectrum length are 0. Needs a successful prepare().
    void minimumPhaseResponse(float* ir, int taps);

private:
    PFFFT_Setup* mSetup = nullptr;
    int mLength = 0;
    int mRefusedLength = 0; // asked again, it is refused without another allocation attempt
    float* mMagnitude = nullptr;
    complex* mSpectrum = nullptr;
    float* mWork = nullptr;
};

// Synthesises the left and right response of a source seen as a sphere of the given radius at the
// given distance and unit direction (ambisonic frame: x = sin a cos e, y = sin e, z = -cos a cos e)
// from the data set's spherical-harmonic magnitude spectra: the direction's coefficients of the
// order in use, smoothed over the sphere's cap, go to coefs (at least 81 floats), *outsideness is
// set as smoothCoefficientsOverCap does, and VOLUMETRIC_IR_LENGTH minimum-phase taps at the data
// set's sample rate go to ir[0] (left) and ir[1] (right). A spectrum length the transform cannot
// take gives silent taps.
void calculateVolumetricHRTF(const HRTFDataSet& data, float distance, float radius,
                             KYR::Vector3<float> direction, float* outsideness, VolumetricScratch* scratch,
                             float* coefs, float** ir);
} // namespace KyrHQ

#endif
