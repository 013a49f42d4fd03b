// Volumetric HRTF synthesis from spherical-harmonic magnitude spectra, on synthetic data sets whose
// magnitude field is known in closed form, so the response of any cap can be predicted.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KYRAudio_VolumetricMath.h"

namespace
{
double legendre(int l, double z)
{
    double p0 = 1.0, p1 = z;
    if (l == 0) return p0;
    for (int k = 2; k <= l; ++k)
    {
        const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
    }
    return p1;
}

// Cone-weighted mean of P_l over a cap of cosine c (weight z - c), by the midpoint rule.
double capWeight(int l, double c)
{
    const int n = 20000;
    const double h = (1.0 - c) / n;
    double num = 0, den = 0;
    for (int i = 0; i < n; ++i)
    {
        const double z = c + (i + 0.5) * h;
        num += legendre(l, z) * (z - c);
        den += z - c;
    }
    return num / den;
}

// Synthetic magnitude field, per bin k and ear (left faces -x, right +x):
//   M = A(k) + B(k) * (ear side . d) + D(k) * P2(d.y)
// held as ACN 0 = A, ACN 3 = +-B (the first-order x harmonic reads -x), ACN 6 = D (the zonal
// degree-2 harmonic about y, SN3D value P2(y)). Every other channel holds junk where noted.
struct SyntheticSet
{
    SyntheticSet(int order, int length, float junk = 0.0f)
        : channels((order + 1) * (order + 1)), length(length),
          spectra(size_t(2) * channels * length, junk)
    {
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < length; ++k)
                {
                    float v = junk;
                    if (c == 0) v = float(A(k));
                    if (c == 3) v = float(ear == 0 ? B(k) : -B(k));
                    if (c == 6 && order >= 2) v = float(D(k));
                    at(ear, c, k) = v;
                }
        memset(&set, 0, sizeof(set));
        set.Header.SampleRate = 48000;
        set.Header.AmbisonicOrder = uint32_t(order);
        set.Header.SpectrumLength = uint32_t(length);
        set.HRTFSphericalHarmonicMagnitudeData = spectra.data();
    }

    // Bins mirror around length/2 like a real spectrum.
    int folded(int k) const { return k <= length / 2 ? k : length - k; }
    double A(int k) const { return 1.0 + 0.3 * std::cos(2 * M_PI * folded(k) / length); }
    double B(int k) const { return 0.5 * folded(k) / (length / 2); }
    double D(int k) const { return 0.2 * std::sin(M_PI * folded(k) / (length / 2)); }

    float& at(int ear, int c, int k) { return spectra[(size_t(ear) * channels + c) * length + k]; }

    // The magnitude of bin k at ear for direction d after smoothing with degree weights w1, w2.
    double expected(int ear, int k, const KYR::Vector3<float>& d, double w1, double w2, bool degree2) const
    {
        const double side = ear == 0 ? -d.x : d.x;
        const double p2 = 0.5 * (3.0 * d.y * d.y - 1.0);
        return A(k) + w1 * B(k) * side + (degree2 ? w2 * D(k) * p2 : 0.0);
    }

    int channels, length;
    std::vector<float> spectra;
    HRTFDataSet set;
};

std::vector<double> magnitudeOf(const float* h, int taps, int n)
{
    std::vector<double> mag(n);
    for (int k = 0; k < n; ++k)
    {
        std::complex<double> sum = 0;
        for (int i = 0; i < taps; ++i)
            sum += double(h[i]) * std::polar(1.0, -2.0 * M_PI * k * double(i) / n);
        mag[k] = std::abs(sum);
    }
    return mag;
}

KYR::Vector3<float> directionOf(float azimuthDegrees, float elevationDegrees)
{
    const float a = azimuthDegrees * 0.017453292f, e = elevationDegrees * 0.017453292f;
    return KYR::Vector3<float>(std::sin(a) * std::cos(e), std::sin(e), -(std::cos(a) * std::cos(e)));
}

struct Output
{
    float coefs[81];
    float left[128], right[128];
    float outsideness = -1.0f;
    float* ir[2] = {left, right};
};

void synthesise(const HRTFDataSet& set, float distance, float radius, const KYR::Vector3<float>& d,
                KyrHQ::VolumetricScratch& scratch, Output& out)
{
    for (float& v : out.left)
        v = 99.0f;
    for (float& v : out.right)
        v = 99.0f;
    KyrHQ::calculateVolumetricHRTF(set, distance, radius, d, &out.outsideness, &scratch, out.coefs, out.ir);
}

// Deterministic white noise in [-1, 1).
std::vector<float> noise(int n)
{
    std::vector<float> v(n);
    uint32_t s = 12345;
    for (float& x : v)
    {
        s = s * 1664525u + 1013904223u;
        x = float(s >> 8) / float(1 << 23) - 1.0f;
    }
    return v;
}

std::vector<double> render(const std::vector<float>& in, const float* h, int taps)
{
    std::vector<double> out(in.size(), 0.0);
    for (size_t i = 0; i < in.size(); ++i)
        for (int j = 0; j < taps && j <= int(i); ++j)
            out[i] += double(h[j]) * in[i - j];
    return out;
}

// Largest normalised cross-correlation of the two ear signals over lags of up to 1 ms.
double interauralCoherence(const std::vector<double>& l, const std::vector<double>& r)
{
    double el = 0, er = 0;
    for (size_t i = 0; i < l.size(); ++i)
    {
        el += l[i] * l[i];
        er += r[i] * r[i];
    }
    double best = 0;
    for (int lag = -48; lag <= 48; ++lag)
    {
        double sum = 0;
        for (size_t i = 0; i < l.size(); ++i)
        {
            const long j = long(i) + lag;
            if (j >= 0 && j < long(r.size())) sum += l[i] * r[size_t(j)];
        }
        best = std::max(best, std::fabs(sum) / std::sqrt(el * er));
    }
    return best;
}
} // namespace
