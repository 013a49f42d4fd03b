#include "KYRAudio_VolumetricMath.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "KYRAudio_DspUtils.h"
#include "KYRAudio_PFFFT.h"
#include "Platforms/KYRAudio_Platform.h"
#include "Research/SH.h"
#include "mathfun/mathfun.h"

namespace KyrHQ
{
std::atomic<int> HRTF_SphericalHarmonicOrder(8);
std::atomic<bool> HRTF_ModeSHMangitudeEnabled(true);

namespace
{
// Smallest positive normal float, added before the logarithm so silent bins stay finite.
const float kLogFloor = 1.1754944e-38f;
const float kFourPi = 12.566371f;
// Caps narrower than this (radians) are not smoothed.
const float kMinimumCapAngle = DEGREES_TO_RADIANS; // one degree

// pffft asserts on complex sizes that are not multiples of 16, so this is checked before a setup
// is asked for; whether the size factors is then up to pffft_new_setup.
bool lengthInRange(int length)
{
    return length > 0 && length <= VOLUMETRIC_MAX_SPECTRUM_LENGTH && length % 16 == 0;
}
} // namespace

int volumetricOrder(int dataSetAmbisonicOrder)
{
    int order = HRTF_SphericalHarmonicOrder.load(std::memory_order_relaxed);
    if (order > VOLUMETRIC_MAX_ORDER) order = VOLUMETRIC_MAX_ORDER;
    if (order > dataSetAmbisonicOrder) order = dataSetAmbisonicOrder;
    return order < 0 ? 0 : order;
}

void CalculateAmbisonicCoefs(int order, KYR::Vector3<float> direction, float* gains)
{
    SH::ambixHarmonics(order, direction.x, direction.y, direction.z, gains);
}

template <typename T> T shSphereIntegralTerm(int j, float u, float a)
{
    // With u = 1 - z the term is (u/2)^j (a - u)/2, whose integral over u is
    // 2^-(j+1) (a u^(j+1)/(j+1) - u^(j+2)/(j+2)); integrating over z runs u the other way.
    const T scale = T(1) / T(powf(2.0f, float(j + 1)));
    const T up1 = T(powf(u, float(j + 1)));
    const T up2 = T(powf(u, float(j + 2)));
    return -scale * (T(a) * up1 / T(j + 1) - up2 / T(j + 2));
}

template <typename T> T shSphereIntegral(int l, T cosAlpha)
{
    const float a = float(1 - cosAlpha);
    float sum = 0.0f;
    for (int j = 0; j <= l; ++j)
    {
        // Coefficient of ((1-z)/2)^j in P_l(z).
        float numerator = 1.0f, jFactorial = 1.0f;
        for (int i = 0; i < j; ++i)
        {
            numerator *= float(i - l) * float(l + 1 + i);
            jFactorial *= float(i + 1);
        }
        const float cj = numerator / (jFactorial * jFactorial);
        const double term = shSphereIntegralTerm<double>(j, 0.0f, a) - shSphereIntegralTerm<double>(j, a, a);
        sum += cj * float(term);
    }
    return T(sum / (a * a));
}

template float shSphereIntegral<float>(int l, float cosAlpha);
template double shSphereIntegralTerm<double>(int j, float u, float a);

void smoothCoefficientsOverCap(int order, float distance, float radius, float* coefs, float* outsideness)
{
    if (!(radius > 0.0f) || order < 0) return;
    const int count = (order + 1) * (order + 1);
    const bool inside = distance <= radius;
    float cosAlpha;
    if (inside)
    {
        *outsideness = distance / radius;
        cosAlpha = cosf(1.5707964f); // a hemisphere
    }
    else
    {
        *outsideness = 1.0f;
        const float alpha = asinf(radius / distance);
        if (alpha <= kMinimumCapAngle) return;
        cosAlpha = cosf(alpha);
    }
    for (int l = 0; l <= order; ++l)
    {
        const float twoLPlusOne = float(2 * l + 1);
        // Net factor 4 I(l): the SN3D gain, its inverse and a scale of 10^6 that is undone below,
        // grouped in this fixed order so the rounding is the same on every build.
        const float weight =
            sqrtf(kFourPi / twoLPlusOne) *
            (sqrtf(twoLPlusOne / kFourPi) * 4.0f * shSphereIntegral<float>(l, cosAlpha) * 1000000.0f);
        for (int i = l * l; i <= l * l + 2 * l; ++i)
            coefs[i] *= weight;
    }
    if (inside)
        for (int i = 1; i < count; ++i)
            coefs[i] *= *outsideness;
    for (int i = 0; i < count; ++i)
        coefs[i] *= 0.000001f;
}

void absLogScalar(const float* magnitude, complex* dest, int length)
{
    for (int i = 0; i < length; ++i)
        dest[i].re = logf(fabsf(magnitude[i]) + kLogFloor);
}

void absLogSIMD(const float* magnitude, complex* dest, int length)
{
    int i = 0;
    if (zv_IsAligned16(magnitude) && zv_IsAligned16(dest))
    {
        alignas(16) float lanes[4];
        for (; i + 4 <= length; i += 4)
        {
            for (int k = 0; k < 4; ++k)
                lanes[k] = fabsf(magnitude[i + k]) + kLogFloor;
            store_ps(lanes, log_ps(load_ps(lanes)));
            for (int k = 0; k < 4; ++k)
                dest[i + k].re = lanes[k];
        }
    }
    absLogScalar(magnitude + i, dest + i, length - i);
}

void absLog(const float* magnitude, complex* dest, int length)
{
    absLogSIMD(magnitude, dest, length);
}

void magPhaseToComplexInPlaceScalar(complex* filter, const float* magnitude, float scale, int length)
{
    const int half = length / 2;
    for (int k = 0; k < length; ++k)
    {
        const float m = k <= half ? magnitude[k] : magnitude[length - k];
        const float phase = scale * filter[k].im;
        filter[k].re = m * cosf(phase);
        filter[k].im = m * sinf(phase);
    }
}

void magPhaseToComplexInPlaceSIMD(complex* filter, const float* magnitude, float scale, int length)
{
    if (length % 8 != 0 || !zv_IsAligned16(filter) || !zv_IsAligned16(magnitude))
    {
        magPhaseToComplexInPlaceScalar(filter, magnitude, scale, length);
        return;
    }
    const int half = length / 2;
    alignas(16) float phases[4], sines[4], cosines[4];
    for (int k = 0; k < length; k += 4)
    {
        for (int i = 0; i < 4; ++i)
            phases[i] = scale * filter[k + i].im;
        v4sf s, c;
        sincos_ps(load_ps(phases), &s, &c);
        store_ps(sines, s);
        store_ps(cosines, c);
        for (int i = 0; i < 4; ++i)
        {
            const int bin = k + i;
            const float m = bin <= half ? magnitude[bin] : magnitude[length - bin];
            filter[bin].re = m * cosines[i];
            filter[bin].im = m * sines[i];
        }
    }
}

void magPhaseToComplexInPlace(complex* filter, const float* magnitude, float scale, int length)
{
    magPhaseToComplexInPlaceSIMD(filter, magnitude, scale, length);
}

bool isUsableSpectrumLength(int length)
{
    if (!lengthInRange(length)) return false;
    PFFFT_Setup* setup = newFftSetup(length, PFFFT_COMPLEX);
    if (!setup) return false;
    pffft_destroy_setup(setup);
    return true;
}

VolumetricScratch::~VolumetricScratch()
{
    release();
}

void VolumetricScratch::release()
{
    if (mSetup) pffft_destroy_setup(mSetup);
    pffft_aligned_free(mMagnitude);
    pffft_aligned_free(mSpectrum);
    pffft_aligned_free(mWork);
    mSetup = nullptr;
    mMagnitude = nullptr;
    mSpectrum = nullptr;
    mWork = nullptr;
    mLength = 0;
}

bool VolumetricScratch::prepare(int length)
{
    if (mSetup && length == mLength) return true;
    // A length refused before is refused again without another allocation attempt, so a data set
    // the transform cannot take costs nothing per rebuild.
    if (!mSetup && mRefusedLength != 0 && length == mRefusedLength) return false;
    release();
    mRefusedLength = length;
    if (!lengthInRange(length)) return false;
    mSetup = newFftSetup(length, PFFFT_COMPLEX);
    const size_t bytes = sizeof(float) * static_cast<size_t>(length);
    mMagnitude = static_cast<float*>(pffft_aligned_malloc(bytes));
    mSpectrum = static_cast<complex*>(pffft_aligned_malloc(2 * bytes));
    mWork = static_cast<float*>(pffft_aligned_malloc(2 * bytes));
    if (!mSetup || !mMagnitude || !mSpectrum || !mWork)
    {
        release();
        return false;
    }
    mLength = length;
    mRefusedLength = 0;
    memset(mMagnitude, 0, bytes);
    return true;
}

void VolumetricScratch::minimumPhaseResponse(float* ir, int taps)
{
    const int n = mLength;
    const int half = n / 2;
    complex* x = mSpectrum;
    float* xf = reinterpret_cast<float*>(mSpectrum);
    memset(x, 0, sizeof(complex) * static_cast<size_t>(n));

    // Even, real log-magnitude spectrum.
    absLog(mMagnitude, x, half + 1);
    for (int k = 1; k <= half; ++k)
        x[n - k].re = x[k].re;

    // Real cepstrum (times n), folded onto the positive quefrencies: bins 1 to n/2 take their
    // mirror's conjugate, the upper half is cleared.
    pffft_transform_ordered(mSetup, xf, xf, mWork, PFFFT_BACKWARD);
    for (int k = 1; k <= half; ++k)
    {
        x[k].re += x[n - k].re;
        x[k].im -= x[n - k].im;
    }
    for (int k = half + 1; k < n; ++k)
        x[k].re = x[k].im = 0.0f;

    // Its spectrum's imaginary part (over n) is the minimum phase of the magnitude.
    pffft_transform_ordered(mSetup, xf, xf, mWork, PFFFT_FORWARD);
    const float rcpN = 1.0f / float(n);
    magPhaseToComplexInPlace(x, mMagnitude, rcpN, n);
    x[0].im = 0.0f;
    pffft_transform_ordered(mSetup, xf, xf, mWork, PFFFT_BACKWARD);

    const int kept = n < taps ? n : taps;
    for (int i = 0; i < kept; ++i)
        ir[i] = x[i].re * rcpN;
    for (int i = kept; i < taps; ++i)
        ir[i] = 0.0f;
}

void calculateVolumetricHRTF(const HRTFDataSet& data, float distance, float radius,
                             KYR::Vector3<float> direction, float* outsideness, VolumetricScratch* scratch,
                             float* coefs, float** ir)
{
    const int dataOrder = static_cast<int>(data.Header.AmbisonicOrder);
    const int channels = (dataOrder + 1) * (dataOrder + 1);
    const int length = static_cast<int>(data.Header.SpectrumLength);

    const int order = volumetricOrder(dataOrder);
    const int count = (order + 1) * (order + 1);
    CalculateAmbisonicCoefs(order, direction, coefs);
    smoothCoefficientsOverCap(order, distance, radius, coefs, outsideness);

    if (!scratch->prepare(length))
    {
        memset(ir[0], 0, sizeof(float) * VOLUMETRIC_IR_LENGTH);
        memset(ir[1], 0, sizeof(float) * VOLUMETRIC_IR_LENGTH);
        return;
    }
    const size_t bins = static_cast<size_t>(length);
    float* magnitude = scratch->magnitude();
    for (int ear = 0; ear < STEREO; ++ear)
    {
        // The ear's magnitude for the direction: the channel spectra weighted by the coefficients.
        const float* spectra =
            data.HRTFSphericalHarmonicMagnitudeData + static_cast<size_t>(ear) * channels * bins;
        memset(magnitude, 0, sizeof(float) * bins);
        for (int c = 0; c < count; ++c)
            Dsp::mixMono(spectra + static_cast<size_t>(c) * bins, magnitude, bins, coefs[c]);
        scratch->minimumPhaseResponse(ir[ear], VOLUMETRIC_IR_LENGTH);
    }
}
} // namespace KyrHQ
