// The processing, in order:
//  1. Each measured response (44100 Hz) is resampled to 48000 Hz with a Kaiser-windowed sinc
//     (band-limited) and its log-magnitude taken on a 2048-point FFT; its first arrival (a tenth
//     of its peak) is kept for the delay model.
//  2. Each measurement is averaged with the mirror image of the opposite side, ears exchanged.
//  3. The measured rings (-40 to 90 degrees, 10-degree steps like the grid) are interpolated
//     linearly in log-magnitude along the azimuth onto the grid's azimuths.
//  4. Rings -50 to -90: the -40 ring at the same azimuth, blended (cos^2 of the depth below -40)
//     towards the mean of the -40 ring, which alone gives the pole; plus the change of a
//     spherical head's shadow (one-pole, one-zero head model, head radius 8.75 cm) between -40 and
//     the ring's elevation, and a torso shadow: a shelf above 1.5 kHz that deepens linearly to
//     -6 dB at the pole. At -40 all three terms vanish, so the fill joins the measurements.
//  5. Median plane and poles: both ears get the mean of the two.
//  6. Overall gain: diffuse-field power 1 between 500 and 1500 Hz; below 400 Hz the magnitude goes
//     smoothly to 1, in place of the measurement loudspeaker's bass roll-off.
//  7. Notches deeper than 50 dB below a response's maximum are filled to that depth, and the
//     response is made minimum phase (real cepstrum): it starts at its first arrival, the peak in
//     its first taps. 128 taps are kept with a 16-tap fade-out. The onset becomes the delay.
//  8. Delays: a spherical-head model, 45 samples in the median plane, the near ear earlier by
//     k cos(angle to the ear axis), the far ear later by k (angle - 90 degrees); k is fitted to the
//     measured interaural time differences and kept where azimuth 90 gives 63 and 34 samples.
//  9. 16000 Hz: each 48000 Hz response's magnitude at the 16000 Hz bins, minimum phase, 42 taps
//     with a 6-tap fade-out; delays 48000 Hz delay / 3 rounded, plus 30. Notches are filled to a
//     floor tried from 20 to 24 dB against the measurements: the one with the lowest error for which
//     every response still peaks at tap 0 or 1.
// 10. shData: order-8 least-squares fit (area-weighted, over the full sphere of grid directions and
//     their mirror images) of each response with its delay restored, in the decoder's convention.
//     The interaural delay is restored below 1.5 kHz, where it is the cue; above 4 kHz every
//     response takes the median-plane delay, so the low orders keep level differences instead of
//     smearing them. The 16000 Hz blocks are the 48000 Hz ones band-limited to 8 kHz, 84 taps and a
//     zero.
// 11. shMagData: order-8 fit of the 256-point magnitude spectra of the stored responses, in the
//     magnitude convention at the direction the volumetric code passes. The fit minimises the error
//     in decibels (iteratively reweighted), so the field stays positive at every fit direction:
//     the volumetric code multiplies by the signed value, and a negative one turns the phase.
#include "hrtf_pipeline.h"

#include <mysofa.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

namespace hrtf_tables
{

const int kAzimuthCounts[kRingCount] = {1,  8,  14, 19, 25, 29, 33, 35, 37, 37,
                                        37, 35, 33, 29, 25, 19, 14, 8,  1};

namespace
{

const double kPi = 3.14159265358979323846;
const double kDeg = kPi / 180.0;

// Spectral processing at 48000 Hz on FFTs of kFftSize points (kBins bins up to Nyquist).
const int kFftSize = 2048;
const int kBins = kFftSize / 2 + 1;
const int kFft16 = 512; // minimum-phase transform of the 16000 Hz responses

const int kFade48 = 16; // half-Hann fade-out over the last taps
const int kFade16 = 6;
const double kLowestMeasured = -40.0;

// Spherical-harmonic impulse responses: the interaural delay is kept below kShCrossoverLow and
// replaced by the median-plane delay above kShCrossoverHigh; the change of delay between the two
// advances some frequencies, so every target is delayed by kShLatency samples to stay causal.
const double kShCrossoverLow = 1500.0;
const double kShCrossoverHigh = 4000.0;
const double kShLatency = 24.0;
const double kMagnitudeFloor = 1e-5;
const double kNotchDepthDb = 50.0;
// Fit of the magnitude field in decibels: linearisation floor under the target, convergence
// tolerance on the log-magnitudes and the most passes.
const double kFitClip = 0.1;
const double kFitTolerance = 1e-6;
const int kFitMaxPasses = 30;
// Notch floors tried for the 16000 Hz responses, dB below each response's maximum.
const double kNotchFloor16MinDb = 20.0;
const double kNotchFloor16MaxDb = 24.0;
const double kNotchFloor16StepDb = 0.5;

// Head model of the onset delays: both ears 45 samples for a source in the median plane, the ear
// facing the source earlier by scale * cos(angle to the ear axis), the far ear later by
// scale * (angle - 90 degrees), a spherical head's path lengths around the head.
const double kDelayCentre = 45.0;
// Scales for which the horizontal-plane delays at azimuth 90 round to 34 and 63 samples.
const double kDelayScaleMin = 17.5 / (kPi / 2.0) + 1e-6;
const double kDelayScaleMax = 11.5 - 1e-6;

// Spherical head shadow (one pole, one zero) and torso shadow used below the lowest measured ring.
const double kHeadRadius = 0.0875;
const double kSpeedOfSound = 343.0;
const double kShadowAlphaMin = 0.1;
const double kShadowThetaMin = 150.0 * kDeg;
const double kTorsoShadowDb = 6.0;
const double kTorsoCorner = 1500.0;

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Kaiser-windowed sinc low-pass: cutoff fc as a fraction of the Nyquist rate of the grid the
// distance d is measured in; zero at |d| >= halfWidth.
struct WindowedSinc
{
    double fc;
    double halfWidth;
    double beta;
    double norm;
    WindowedSinc(double cutoff, double width, double kaiserBeta)
        : fc(cutoff), halfWidth(width), beta(kaiserBeta), norm(1.0 / besselI0(kaiserBeta))
    {
    }
    double operator()(double d) const
    {
        if (std::fabs(d) >= halfWidth) return 0.0;
        const double r = d / halfWidth;
        const double w = besselI0(beta * std::sqrt(1.0 - r * r)) * norm;
        const double x = fc * d;
        const double s = std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        return fc * s * w;
    }
};

// Band-limited value of x at fractional position tau (in x's samples).
double interpolate(const std::vector<double>& x, double tau, const WindowedSinc& k)
{
    const int lo = std::max(0, static_cast<int>(std::ceil(tau - k.halfWidth)));
    const int hi = std::min(static_cast<int>(x.size()) - 1, static_cast<int>(std::floor(tau + k.halfWidth)));
    double sum = 0.0;
    for (int i = lo; i <= hi; ++i)
        sum += x[i] * k(tau - i);
    return sum;
}

double factorial(int n)
{
    double f = 1.0;
    for (int i = 2; i <= n; ++i)
        f *= i;
    return f;
}

// Associated Legendre function without the Condon-Shortley factor.
double legendre(int l, int m, double x)
{
    double pmm = 1.0;
    const double somx2 = std::sqrt(std::max(0.0, (1.0 - x) * (1.0 + x)));
    for (int i = 1; i <= m; ++i)
        pmm *= (2.0 * i - 1.0) * somx2;
    if (l == m) return pmm;
    double pmmp1 = x * (2.0 * m + 1.0) * pmm;
    if (l == m + 1) return pmmp1;
    double pll = 0.0;
    for (int ll = m + 2; ll <= l; ++ll)
    {
        pll = ((2.0 * ll - 1.0) * x * pmmp1 - (ll + m - 1.0) * pmm) / (ll - m);
        pmm = pmmp1;
        pmmp1 = pll;
    }
    return pll;
}

// SN3D real harmonics for polar cosine z and azimuth phi; the Condon-Shortley sign on request.
void sn3dHarmonics(int order, double z, double phi, bool condonShortley, double* out)
{
    for (int l = 0; l <= order; ++l)
    {
        for (int m = -l; m <= l; ++m)
        {
            const int am = std::abs(m);
            double v =
                std::sqrt((am == 0 ? 1.0 : 2.0) * factorial(l - am) / factorial(l + am)) * legendre(l, am, z);
            if (condonShortley && (am & 1)) v = -v;
            if (m > 0)
                v *= std::cos(m * phi);
            else if (m < 0)
                v *= std::sin(am * phi);
            out[l * l + l + m] = v;
        }
    }
}

// Angle between a direction and the axis of ear e (left -x, right +x).
double earAngle(const double v[3], int ear)
{
    const double c = ear == 0 ? -v[0] : v[0];
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}

double delayShape(double theta)
{
    return theta < kPi / 2.0 ? -std::cos(theta) : theta - kPi / 2.0;
}

double brownDudaAlpha(double theta)
{
    return (1.0 + kShadowAlphaMin / 2.0) +
           (1.0 - kShadowAlphaMin / 2.0) * std::cos(theta / kShadowThetaMin * kPi);
}

long roundHalfAway(double v)
{
    return static_cast<long>(v < 0.0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

int firstDirection(int ring)
{
    int d = 0;
    for (int r = 0; r < ring; ++r)
        d += kAzimuthCounts[r];
    return d;
}

// One direction of the full sphere: a grid direction or its mirror image (ears exchanged).
struct SphereDirection
{
    int grid;
    bool mirrored;
    double azimuth;
    double elevation;
    double weight;
};

std::vector<SphereDirection> sphereDirections()
{
    std::vector<SphereDirection> dirs;
    const double half = 5.0 * kDeg;
    for (int r = 0; r < kRingCount; ++r)
    {
        const double el = ringElevation(r);
        const int n = kAzimuthCounts[r];
        if (n == 1)
        {
            const double area = 2.0 * kPi * (1.0 - std::cos(half));
            dirs.push_back({firstDirection(r), false, 0.0, el, area});
            continue;
        }
        const double area = 2.0 * kPi * (std::sin(el * kDeg + half) - std::sin(el * kDeg - half));
        const double w = area / (2 * n - 2);
        for (int a = 0; a < n; ++a)
            dirs.push_back({firstDirection(r) + a, false, gridAzimuth(r, a), el, w});
        for (int a = 1; a < n - 1; ++a)
            dirs.push_back({firstDirection(r) + a, true, -gridAzimuth(r, a), el, w});
    }
    return dirs;
}

// Harmonics at every direction, directions x channels, in the decoder or the magnitude convention.
std::vector<double> harmonicsAt(const std::vector<SphereDirection>& dirs, bool ambix)
{
    const int nc = kShChannels;
    std::vector<double> y(dirs.size() * nc);
    for (size_t d = 0; d < dirs.size(); ++d)
    {
        double v[3];
        directionVector(dirs[d].azimuth, dirs[d].elevation, v);
        if (ambix)
        {
            // The volumetric code evaluates the magnitude field at (sin a cos e, sin e, -cos a cos e).
            v[2] = -v[2];
            ambixHarmonics(kShOrder, v, &y[d * nc]);
        }
        else
        {
            decoderHarmonics(kShOrder, v, &y[d * nc]);
        }
    }
    return y;
}

// Cholesky factor (lower, in place) of a symmetric positive definite matrix of kShChannels rows
// whose lower triangle is filled, after a small ridge that keeps it definite.
void choleskyFactor(std::vector<double>& g)
{
    const int nc = kShChannels;
    double trace = 0.0;
    for (int i = 0; i < nc; ++i)
        trace += g[i * nc + i];
    for (int i = 0; i < nc; ++i)
        g[i * nc + i] += 1e-9 * trace / nc;
    for (int i = 0; i < nc; ++i)
    {
        for (int j = 0; j <= i; ++j)
        {
            double s = g[i * nc + j];
            for (int k = 0; k < j; ++k)
                s -= g[i * nc + k] * g[j * nc + k];
            g[i * nc + j] = i == j ? std::sqrt(s) : s / g[j * nc + j];
        }
    }
}

// Solves L L^T x = b in place with the factor of choleskyFactor.
void choleskySolve(const std::vector<double>& l, double* b)
{
    const int nc = kShChannels;
    for (int i = 0; i < nc; ++i)
    {
        double s = b[i];
        for (int k = 0; k < i; ++k)
            s -= l[i * nc + k] * b[k];
        b[i] = s / l[i * nc + i];
    }
    for (int i = nc - 1; i >= 0; --i)
    {
        double s = b[i];
        for (int k = i + 1; k < nc; ++k)
            s -= l[k * nc + i] * b[k];
        b[i] = s / l[i * nc + i];
    }
}

// Adds weight * y y^T to the lower triangle of g.
void addOuter(std::vector<double>& g, const double* y, double weight)
{
    const int nc = kShChannels;
    for (int i = 0; i < nc; ++i)
    {
        const double a = weight * y[i];
        double* row = &g[i * nc];
        for (int j = 0; j <= i; ++j)
            row[j] += a * y[j];
    }
}

// Least-squares projector: coefficients = P * values, P of kShChannels x directions.
std::vector<double> projector(const std::vector<SphereDirection>& dirs, bool ambix)
{
    const int nd = static_cast<int>(dirs.size());
    const int nc = kShChannels;
    const std::vector<double> y = harmonicsAt(dirs, ambix);
    std::vector<double> g(static_cast<size_t>(nc) * nc, 0.0);
    for (int d = 0; d < nd; ++d)
        addOuter(g, &y[static_cast<size_t>(d) * nc], dirs[d].weight);
    choleskyFactor(g);
    std::vector<double> p(static_cast<size_t>(nc) * nd);
    std::vector<double> col(nc);
    for (int d = 0; d < nd; ++d)
    {
        for (int i = 0; i < nc; ++i)
            col[i] = dirs[d].weight * y[static_cast<size_t>(d) * nc + i];
        choleskySolve(g, col.data());
        for (int i = 0; i < nc; ++i)
            p[static_cast<size_t>(i) * nd + d] = col[i];
    }
    return p;
}

// Fits per-direction target blocks [direction][ear][length] into SH blocks [ear][channel][length].
std::vector<double> fit(const std::vector<double>& proj, const std::vector<std::vector<double>>& targets,
                        int length)
{
    const int nd = static_cast<int>(targets.size() / 2);
    std::vector<double> out(static_cast<size_t>(2) * kShChannels * length, 0.0);
    for (int e = 0; e < 2; ++e)
        for (int c = 0; c < kShChannels; ++c)
        {
            double* o = &out[(static_cast<size_t>(e) * kShChannels + c) * length];
            for (int d = 0; d < nd; ++d)
            {
                const double p = proj[static_cast<size_t>(c) * nd + d];
                const std::vector<double>& t = targets[static_cast<size_t>(d) * 2 + e];
                for (int i = 0; i < length; ++i)
                    o[i] += p * t[i];
            }
        }
    return out;
}

// Weighted relative error of the reconstruction from the channels up to an order.
double reconstructionError(const std::vector<SphereDirection>& dirs,
                           const std::vector<std::vector<double>>& targets, const std::vector<double>& sh,
                           int length, int order, bool ambix)
{
    const int channels = (order + 1) * (order + 1);
    double err = 0.0, ref = 0.0;
    const std::vector<double> harmonics = harmonicsAt(dirs, ambix);
    for (size_t d = 0; d < dirs.size(); ++d)
    {
        const double* y = &harmonics[d * kShChannels];
        for (int e = 0; e < 2; ++e)
        {
            const std::vector<double>& t = targets[d * 2 + e];
            for (int i = 0; i < length; ++i)
            {
                double r = 0.0;
                for (int c = 0; c < channels; ++c)
                    r += y[c] * sh[(static_cast<size_t>(e) * kShChannels + c) * length + i];
                err += dirs[d].weight * (r - t[i]) * (r - t[i]);
                ref += dirs[d].weight * t[i] * t[i];
            }
        }
    }
    return std::sqrt(err / ref);
}

// In-place iterative radix-2 complex FFT (n a power of two); inverse unscaled.
void fft(std::vector<double>& re, std::vector<double>& im, bool inverse)
{
    const int n = static_cast<int>(re.size());
    for (int i = 1, j = 0; i < n; ++i)
    {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
        {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= n; len <<= 1)
    {
        const int half = len / 2;
        for (int k = 0; k < half; ++k)
        {
            const double ang = 2.0 * kPi * k / len;
            const double wr = std::cos(ang), wi = inverse ? std::sin(ang) : -std::sin(ang);
            for (int i = k; i < n; i += len)
            {
                const int j = i + half;
                const double tr = re[j] * wr - im[j] * wi;
                const double ti = re[j] * wi + im[j] * wr;
                re[j] = re[i] - tr;
                im[j] = im[i] - ti;
                re[i] += tr;
                im[i] += ti;
            }
        }
    }
}

// Log-magnitude spectrum (bins 0 .. n/2) of a real sequence zero-padded to n points.
std::vector<double> logMagnitude(const std::vector<double>& x, int n)
{
    std::vector<double> re(n, 0.0), im(n, 0.0);
    std::copy(x.begin(), x.begin() + std::min<size_t>(x.size(), n), re.begin());
    fft(re, im, false);
    std::vector<double> lm(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k)
        lm[k] = std::log(std::max(kMagnitudeFloor, std::sqrt(re[k] * re[k] + im[k] * im[k])));
    return lm;
}

// Minimum-phase impulse response (first `taps` samples) of a log-magnitude spectrum of n / 2 + 1
// bins, by folding the real cepstrum.
std::vector<double> minimumPhase(const std::vector<double>& logMag, int n, int taps)
{
    std::vector<double> re(n), im(n, 0.0);
    for (int k = 0; k <= n / 2; ++k)
        re[k] = logMag[k];
    for (int k = n / 2 + 1; k < n; ++k)
        re[k] = logMag[n - k];
    fft(re, im, true);
    for (int i = 0; i < n; ++i)
    {
        const double c = re[i] / n;
        re[i] = (i == 0 || i == n / 2) ? c : (i < n / 2 ? 2.0 * c : 0.0);
        im[i] = 0.0;
    }
    fft(re, im, false);
    for (int k = 0; k < n; ++k)
    {
        const double m = std::exp(re[k]);
        const double p = im[k];
        re[k] = m * std::cos(p);
        im[k] = m * std::sin(p);
    }
    fft(re, im, true);
    std::vector<double> h(taps);
    for (int t = 0; t < taps; ++t)
        h[t] = re[t] / n;
    return h;
}

// Magnitude of the first-order analogue section (1 + s tz) / (1 + s tp) at angular frequency w.
double firstOrderLogMagnitude(double w, double tz, double tp)
{
    return 0.5 * std::log((1.0 + w * w * tz * tz) / (1.0 + w * w * tp * tp));
}

// First arrival of a response: the first time its magnitude reaches a tenth of its peak (linear
// between samples), in samples.
template <typename T> double firstArrival(const T* y, int n)
{
    double peak = 0.0;
    for (int t = 0; t < n; ++t)
        peak = std::max(peak, std::fabs(static_cast<double>(y[t])));
    const double thr = 0.1 * peak;
    int t = 0;
    while (t < n - 1 && std::fabs(static_cast<double>(y[t])) < thr)
        ++t;
    double frac = 0.0;
    if (t > 0)
    {
        const double a = std::fabs(static_cast<double>(y[t - 1])), b = std::fabs(static_cast<double>(y[t]));
        frac = b > a ? (thr - a) / (b - a) - 1.0 : 0.0;
    }
    return t + frac;
}

// Resamples a measured response to 48000 Hz (band-limited) and finds its first arrival, in 48000 Hz
// samples.
std::vector<double> resampleMeasured(const std::vector<double>& x, int rate, double* onset)
{
    const double ratio = static_cast<double>(rate) / 48000.0;
    const WindowedSinc kernel(0.94, 32.0, 8.0);
    const int n = static_cast<int>(std::floor(x.size() / ratio));
    std::vector<double> y(n);
    for (int t = 0; t < n; ++t)
        y[t] = interpolate(x, t * ratio, kernel);
    *onset = firstArrival(y.data(), n);
    return y;
}

// Linear interpolation of a measured ring's log-magnitudes at the fractional entry position
// num / den (for entry a of a grid ring of n: a * count / (2 (n - 1)), kept as a ratio of integers
// so that it is exact).
void ringAt(const std::vector<std::vector<double>> ring[2], long num, long den, std::vector<double> out[2])
{
    const long n = static_cast<long>(ring[0].size());
    const long i0 = (num / den) % n;
    const double f = static_cast<double>(num % den) / den;
    const long i1 = (i0 + 1) % n;
    for (int e = 0; e < 2; ++e)
    {
        out[e].resize(kBins);
        for (int k = 0; k < kBins; ++k)
            out[e][k] = (1.0 - f) * ring[e][i0][k] + f * ring[e][i1][k];
    }
}

void fadeOut(std::vector<double>& r, int fade)
{
    const int n = static_cast<int>(r.size());
    for (int i = 0; i < fade; ++i)
        r[n - fade + i] *= 0.5 * (1.0 + std::cos(kPi * (i + 1) / (fade + 1)));
}

// Weight of the low band below a raised-cosine transition from f0 to f1 Hz.
double lowBand(double f, double f0, double f1)
{
    if (f <= f0) return 1.0;
    if (f >= f1) return 0.0;
    return 0.5 * (1.0 + std::cos(kPi * (f - f0) / (f1 - f0)));
}

// Spectrum of a real sequence at frequencies k * rate / n for k = 0 .. n / 2 (plain DFT sums).
void spectrumAt(const std::vector<double>& x, double rate, double step, int bins, std::vector<double>& re,
                std::vector<double>& im)
{
    re.assign(bins, 0.0);
    im.assign(bins, 0.0);
    for (int k = 0; k < bins; ++k)
        for (size_t t = 0; t < x.size(); ++t)
        {
            const double a = 2.0 * kPi * step * k * static_cast<double>(t) / rate;
            re[k] += x[t] * std::cos(a);
            im[k] -= x[t] * std::sin(a);
        }
}

// 16000 Hz version of a 48000 Hz sequence: its spectrum band-limited to 8000 Hz (tapered from
// 7000 Hz) and transformed back at 16000 Hz on n16 points; the first `count` samples.
std::vector<double> decimateSpectral(const std::vector<double>& x, int n16, int count)
{
    const int bins = n16 / 2 + 1;
    std::vector<double> xr, xi;
    spectrumAt(x, 48000.0, 16000.0 / n16, bins, xr, xi);
    std::vector<double> re(n16, 0.0), im(n16, 0.0);
    for (int k = 0; k < bins; ++k)
    {
        const double w = lowBand(16000.0 * k / n16, 7000.0, 8000.0);
        re[k] = xr[k] * w;
        im[k] = xi[k] * w;
        if (k > 0 && k < n16 / 2)
        {
            re[n16 - k] = re[k];
            im[n16 - k] = -im[k];
        }
    }
    im[n16 / 2] = 0.0;
    fft(re, im, true);
    std::vector<double> y(count);
    for (int t = 0; t < count; ++t)
        y[t] = re[t] / n16;
    return y;
}

std::vector<float> toFloat(const std::vector<double>& v)
{
    return std::vector<float>(v.begin(), v.end());
}

void appendHexFloat(std::string& out, float f)
{
    char buf[64];
    float a = f;
    if (std::signbit(a))
    {
        out += '-';
        a = -a;
    }
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::hex);
    out += "0x";
    out.append(buf, r.ptr);
    out += 'f';
}

void emitFloatArray(std::string& out, const char* decl, const std::vector<float>& v)
{
    out += decl;
    out += " = {\n";
    for (size_t i = 0; i < v.size(); ++i)
    {
        if (i % 8 == 0) out += "    ";
        appendHexFloat(out, v[i]);
        out += ',';
        out += (i % 8 == 7 || i + 1 == v.size()) ? '\n' : ' ';
    }
    out += "};\n";
}

void emitIntArray(std::string& out, const char* decl, const std::vector<int>& v, int perLine)
{
    out += decl;
    out += " = {\n";
    for (size_t i = 0; i < v.size(); ++i)
    {
        if (i % perLine == 0) out += "    ";
        char buf[16];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v[i]);
        out.append(buf, r.ptr);
        out += ',';
        out += (static_cast<int>(i % perLine) == perLine - 1 || i + 1 == v.size()) ? '\n' : ' ';
    }
    out += "};\n";
}

} // namespace

double ringElevation(int ring)
{
    return -90.0 + 10.0 * ring;
}

double gridAzimuth(int ring, int index)
{
    const int n = kAzimuthCounts[ring];
    return n == 1 ? 0.0 : 180.0 * index / (n - 1);
}

void directionVector(double azimuthDeg, double elevationDeg, double v[3])
{
    const double a = azimuthDeg * kDeg, e = elevationDeg * kDeg;
    v[0] = std::sin(a) * std::cos(e);
    v[1] = std::sin(e);
    v[2] = std::cos(a) * std::cos(e);
}

void decoderHarmonics(int order, const double v[3], double* out)
{
    sn3dHarmonics(order, v[1], std::atan2(-v[0], v[2]), false, out);
}

void ambixHarmonics(int order, const double v[3], double* out)
{
    sn3dHarmonics(order, v[1], std::atan2(v[0], v[2]), true, out);
}

bool loadSofa(const std::string& path, MeasuredSet* out, std::string* error)
{
    int err = 0;
    MYSOFA_HRTF* h = mysofa_load(path.c_str(), &err);
    if (!h || err != MYSOFA_OK)
    {
        *error = "cannot read SOFA file " + path + " (libmysofa error " + std::to_string(err) + ")";
        if (h) mysofa_free(h);
        return false;
    }
    bool ok = h->R == 2 && h->C == 3 && h->DataSamplingRate.elements >= 1 &&
              h->DataIR.elements == h->M * h->R * h->N && h->SourcePosition.elements == h->M * 3;
    const char* type = mysofa_getAttribute(h->SourcePosition.attributes, const_cast<char*>("Type"));
    ok = ok && type && std::strcmp(type, "spherical") == 0;
    // Receiver 0 must be the left ear (+y in SOFA's frame).
    ok = ok && h->ReceiverPosition.elements >= 6 && h->ReceiverPosition.values[1] > 0.0f &&
         h->ReceiverPosition.values[h->ReceiverPosition.elements / 2 + 1] < 0.0f;
    if (!ok)
    {
        *error = "unexpected SOFA layout in " + path;
        mysofa_free(h);
        return false;
    }
    out->sampleRate = static_cast<int>(h->DataSamplingRate.values[0]);
    out->measurements.clear();
    for (unsigned m = 0; m < h->M; ++m)
    {
        Measurement meas;
        // SOFA azimuths run counter-clockwise (towards the left); the grid's run towards the right.
        double az = -static_cast<double>(h->SourcePosition.values[m * 3]);
        while (az <= -180.0)
            az += 360.0;
        while (az > 180.0)
            az -= 360.0;
        meas.azimuth = az;
        meas.elevation = h->SourcePosition.values[m * 3 + 1];
        for (int e = 0; e < 2; ++e)
        {
            const float* ir = h->DataIR.values + (static_cast<size_t>(m) * 2 + e) * h->N;
            meas.ir[e].assign(ir, ir + h->N);
        }
        out->measurements.push_back(std::move(meas));
    }
    mysofa_free(h);
    return true;
}

namespace
{

const int kBandFft = 8192; // transform of the band levels (5.4 Hz steps at 44100 Hz)
const double kLowestBand = 400.0;
const double kBandLimit = 0.45; // highest band edge, as a fraction of the rate

double bandEdge(double centre, int side)
{
    return centre * std::pow(2.0, side / 6.0);
}

// Third-octave band levels in dB (mean power of the bins in each band) of a response at a rate.
template <typename T>
std::vector<double> bandLevels(const T* x, int n, double rate, const std::vector<double>& centres)
{
    std::vector<double> re(kBandFft, 0.0), im(kBandFft, 0.0);
    for (int t = 0; t < std::min(n, kBandFft); ++t)
        re[t] = x[t];
    fft(re, im, false);
    std::vector<double> levels;
    for (double c : centres)
    {
        if (bandEdge(c, 1) >= kBandLimit * rate) break;
        double power = 0.0;
        int count = 0;
        for (int k = static_cast<int>(std::ceil(bandEdge(c, -1) * kBandFft / rate));
             k * rate / kBandFft < bandEdge(c, 1); ++k)
        {
            power += re[k] * re[k] + im[k] * im[k];
            ++count;
        }
        levels.push_back(10.0 * std::log10(power / count + 1e-30));
    }
    return levels;
}

// The 16000 Hz responses (minimum phase, 42 taps with a fade-out) of the log-magnitudes at the
// 16000 Hz bins, their notches filled to floorDb below each one's maximum; also kept in double
// precision when `keep` is given.
std::vector<double> responses16(const std::vector<std::vector<double>>& logMag16, double floorDb,
                                std::vector<std::vector<double>>* keep)
{
    std::vector<double> data;
    for (size_t i = 0; i < logMag16.size(); ++i)
    {
        std::vector<double> lm = logMag16[i];
        const double top = *std::max_element(lm.begin(), lm.end());
        for (double& x : lm)
            x = std::max(x, top - floorDb * std::log(10.0) / 20.0);
        std::vector<double> r = minimumPhase(lm, kFft16, kTaps16);
        fadeOut(r, kFade16);
        data.insert(data.end(), r.begin(), r.end());
        if (keep) (*keep)[i] = std::move(r);
    }
    return data;
}

// Number of responses of `taps` samples whose largest magnitude lies at or before tap `last`.
int peaksWithin(const std::vector<float>& data, int taps, int last)
{
    int count = 0;
    for (size_t i = 0; i + taps <= data.size(); i += taps)
    {
        int peak = 0;
        for (int t = 1; t < taps; ++t)
            if (std::fabs(data[i + t]) > std::fabs(data[i + peak])) peak = t;
        count += peak <= last;
    }
    return count;
}

// Magnitudes below this depth under a spectrum's maximum count as that depth in the fit in
// decibels and in its error (the responses' own notch floor at 48000 Hz).
double magnitudeFloor(const std::vector<double>& spectrum)
{
    return *std::max_element(spectrum.begin(), spectrum.end()) * std::pow(10.0, -kNotchDepthDb / 20.0);
}

// Spherical-harmonic fit of magnitude spectra [direction][ear][bin] that minimises the area-weighted
// squared error in decibels, so quiet directions (the far ear) count as much as loud ones and no
// fitted magnitude comes near zero, let alone below it. Gauss-Newton on the log-magnitude: each pass
// is a least-squares fit weighted by 1 / R^2 of the target R (1 + ln(T / R)), R the previous pass's
// reconstruction (the target itself in the first pass, a fit of the relative error). Bins above
// N / 2 mirror those below, as the magnitude of a real response does. `passes` receives the most
// passes any bin needed.
std::vector<double> fitLogMagnitude(const std::vector<SphereDirection>& dirs, const std::vector<double>& y,
                                    const std::vector<std::vector<double>>& targets, int length, int* passes)
{
    const int nd = static_cast<int>(dirs.size());
    const int nc = kShChannels;
    std::vector<double> out(static_cast<size_t>(2) * nc * length, 0.0);
    std::vector<double> floors(targets.size());
    for (size_t i = 0; i < targets.size(); ++i)
        floors[i] = magnitudeFloor(targets[i]);
    std::vector<double> g(static_cast<size_t>(nc) * nc), c(nc), t(nd), r(nd);
    *passes = 0;
    for (int e = 0; e < 2; ++e)
        for (int b = 0; b <= length / 2; ++b)
        {
            for (int d = 0; d < nd; ++d)
            {
                t[d] = std::max(targets[static_cast<size_t>(d) * 2 + e][b],
                                floors[static_cast<size_t>(d) * 2 + e]);
                r[d] = t[d];
            }
            for (int pass = 1;; ++pass)
            {
                std::fill(g.begin(), g.end(), 0.0);
                std::fill(c.begin(), c.end(), 0.0);
                for (int d = 0; d < nd; ++d)
                {
                    const double* yd = &y[static_cast<size_t>(d) * nc];
                    const double u = dirs[d].weight / (r[d] * r[d]);
                    const double z = r[d] * (1.0 + std::log(t[d] / r[d]));
                    addOuter(g, yd, u);
                    for (int i = 0; i < nc; ++i)
                        c[i] += u * z * yd[i];
                }
                choleskyFactor(g);
                choleskySolve(g, c.data());
                double change = 0.0;
                for (int d = 0; d < nd; ++d)
                {
                    const double* yd = &y[static_cast<size_t>(d) * nc];
                    double v = 0.0;
                    for (int i = 0; i < nc; ++i)
                        v += c[i] * yd[i];
                    // Linearise about a point no lower than 20 dB under the target, so a pass that
                    // overshoots cannot stall the next one.
                    v = std::max(v, kFitClip * t[d]);
                    change = std::max(change, std::fabs(std::log(v / r[d])));
                    r[d] = v;
                }
                if (change < kFitTolerance || pass == kFitMaxPasses)
                {
                    *passes = std::max(*passes, pass);
                    break;
                }
            }
            for (int i = 0; i < nc; ++i)
            {
                double* block = &out[(static_cast<size_t>(e) * nc + i) * length];
                block[b] = c[i];
                if (b > 0 && b < length / 2) block[length - b] = c[i];
            }
        }
    return out;
}

// Figures of a magnitude field (as stored, in single precision) against its fit targets and the
// stored responses of its set.
MagnitudeFieldFigures magnitudeFigures(const std::vector<SphereDirection>& dirs, const std::vector<double>& y,
                                       const std::vector<std::vector<double>>& targets,
                                       const std::vector<float>& mag, const BuiltSet& set)
{
    const int nc = kShChannels;
    const int n = kSpectrumLength;
    MagnitudeFieldFigures f;
    double err = 0.0, ref = 0.0, errDb = 0.0, weightDb = 0.0;
    std::vector<double> rec(n);
    for (size_t d = 0; d < dirs.size(); ++d)
    {
        const double* yd = &y[d * nc];
        double field[2] = {0.0, 0.0}, stored[2] = {0.0, 0.0};
        for (int e = 0; e < 2; ++e)
        {
            const std::vector<double>& t = targets[d * 2 + e];
            const double floor = magnitudeFloor(t);
            bool negative = false;
            for (int b = 0; b < n; ++b)
            {
                double v = 0.0;
                for (int c = 0; c < nc; ++c)
                    v += yd[c] * mag[(static_cast<size_t>(e) * nc + c) * n + b];
                rec[b] = v;
                err += dirs[d].weight * (v - t[b]) * (v - t[b]);
                ref += dirs[d].weight * t[b] * t[b];
            }
            for (int b = 0; b <= n / 2; ++b)
            {
                const double x =
                    20.0 * std::log10(std::max(std::fabs(rec[b]), 1e-12) / std::max(t[b], floor));
                const double w = dirs[d].weight * (b == 0 || b == n / 2 ? 1.0 : 2.0);
                errDb += w * x * x;
                weightDb += w;
                if (!dirs[d].mirrored && rec[b] < 0.0)
                {
                    ++f.negativeBins;
                    negative = true;
                }
                // Energy of the response the runtime builds from bins 0 to N / 2, mirrored above.
                field[e] += (b == 0 || b == n / 2 ? 1.0 : 2.0) * rec[b] * rec[b] / n;
            }
            f.negativeResponses += !dirs[d].mirrored && negative;
            const float* s = &set.data[(static_cast<size_t>(dirs[d].grid) * 2 + e) * set.taps];
            for (int i = 0; i < set.taps && !dirs[d].mirrored; ++i)
                stored[e] += static_cast<double>(s[i]) * s[i];
        }
        if (dirs[d].mirrored) continue;
        const double jump = 10.0 * std::log10(field[1] / field[0]) - 10.0 * std::log10(stored[1] / stored[0]);
        f.jumpMean += std::fabs(jump);
        f.jumpWorst = std::max(f.jumpWorst, std::fabs(jump));
        if (std::fabs(dirs[d].elevation) < 1e-9 && std::fabs(dirs[d].azimuth - 90.0) < 1e-9) f.jump90 = jump;
    }
    f.jumpMean /= kDirectionCount;
    f.error = std::sqrt(err / ref);
    f.errorDb = std::sqrt(errDb / weightDb);
    return f;
}

} // namespace

FidelityReference::FidelityReference(const MeasuredSet& measured)
{
    // Exact third-octave centres 1000 * 2^(k/3) from the one nearest 400 Hz.
    for (int k = -4; bandEdge(1000.0 * std::pow(2.0, k / 3.0), 1) < kBandLimit * measured.sampleRate; ++k)
        centres_.push_back(1000.0 * std::pow(2.0, k / 3.0));
    for (const Measurement& m : measured.measurements)
    {
        const double ringPos = (m.elevation + 90.0) / 10.0;
        const int ring = static_cast<int>(std::lround(ringPos));
        if (std::fabs(ringPos - ring) > 1e-9 || ring < 0 || ring >= kRingCount) continue;
        const int n = kAzimuthCounts[ring];
        const double pos = n == 1 ? 0.0 : std::fabs(m.azimuth) * (n - 1) / 180.0;
        if (std::fabs(pos - std::lround(pos)) > 1e-9) continue;
        Entry entry;
        entry.direction = firstDirection(ring) + static_cast<int>(std::lround(pos));
        entry.mirrored = m.azimuth < 0.0 && n > 1;
        for (int e = 0; e < 2; ++e)
        {
            const int len = static_cast<int>(m.ir[e].size());
            entry.levels[e] = bandLevels(m.ir[e].data(), len, measured.sampleRate, centres_);
            entry.arrival[e] = firstArrival(m.ir[e].data(), len) / measured.sampleRate;
        }
        entries_.push_back(std::move(entry));
    }
}

Fidelity FidelityReference::measure(const BuiltSet& set) const
{
    Fidelity f;
    std::vector<std::vector<double>> diff; // per entry and ear: stored minus measured band levels
    std::vector<double> lag;               // stored minus measured first arrival, seconds
    for (const Entry& entry : entries_)
    {
        std::vector<double> d[2];
        for (int e = 0; e < 2; ++e)
        {
            const int src = entry.mirrored ? 1 - e : e;
            const float* r = &set.data[(static_cast<size_t>(entry.direction) * 2 + src) * set.taps];
            const std::vector<double> got = bandLevels(r, set.taps, set.sampleRate, centres_);
            d[e].resize(got.size());
            for (size_t b = 0; b < got.size(); ++b)
                d[e][b] = got[b] - entry.levels[e][b];
            lag.push_back((set.delay[entry.direction * 2 + src] + firstArrival(r, set.taps)) /
                              set.sampleRate -
                          entry.arrival[e]);
        }
        diff.push_back(d[0]);
        diff.push_back(d[1]);
    }
    f.responses = static_cast<int>(diff.size());
    if (diff.empty()) return f;
    const size_t bands = diff[0].size();
    double sum = 0.0, low = 0.0;
    int lowCount = 0;
    for (const std::vector<double>& d : diff)
        for (size_t b = 0; b < bands; ++b)
        {
            sum += d[b];
            if (centres_[b] < 700.0)
            {
                low += d[b];
                ++lowCount;
            }
        }
    f.gainDb = sum / (diff.size() * bands);
    double sq = 0.0, ild = 0.0;
    for (size_t i = 0; i < diff.size(); ++i)
        for (size_t b = 0; b < bands; ++b)
        {
            sq += (diff[i][b] - f.gainDb) * (diff[i][b] - f.gainDb);
            if (i % 2 == 1)
            {
                const double x = diff[i][b] - diff[i - 1][b];
                ild += x * x;
            }
        }
    f.logSpectralDistance = std::sqrt(sq / (diff.size() * bands));
    f.ildError = std::sqrt(ild / (diff.size() / 2 * bands));
    f.lowBandError = low / lowCount - f.gainDb;
    double meanLag = 0.0;
    for (double x : lag)
        meanLag += x / lag.size();
    for (double x : lag)
        f.worstLagError = std::max(f.worstLagError, std::fabs(x - meanLag) * set.sampleRate);
    return f;
}

Tables buildTables(const MeasuredSet& measured)
{
    Tables tables;
    PipelineReport& rep = tables.report;
    const size_t mcount = measured.measurements.size();
    rep.onset48[0].assign(mcount, 0.0);
    rep.onset48[1].assign(mcount, 0.0);

    // 1. Resample every measurement to 48000 Hz, find its first arrival, take its log-magnitude.
    std::vector<std::vector<double>> logMag[2];
    logMag[0].resize(mcount);
    logMag[1].resize(mcount);
    for (size_t m = 0; m < mcount; ++m)
        for (int e = 0; e < 2; ++e)
        {
            const std::vector<double> y =
                resampleMeasured(measured.measurements[m].ir[e], measured.sampleRate, &rep.onset48[e][m]);
            logMag[e][m] = logMagnitude(y, kFftSize);
        }

    // 2. Measured rings, full circle in the grid's azimuth order (entry i at i * 360 / n degrees),
    //    symmetrised: each entry is the mean of itself and the mirror image of the opposite side
    //    with the ears exchanged.
    std::map<long, std::vector<std::vector<double>>[2]> rings;
    std::map<long, std::vector<size_t>> members;
    for (size_t m = 0; m < mcount; ++m)
        members[roundHalfAway(measured.measurements[m].elevation)].push_back(m);
    for (auto& [el, list] : members)
    {
        const long n = static_cast<long>(list.size());
        std::vector<size_t> order(n, list[0]);
        for (size_t m : list)
        {
            double az = measured.measurements[m].azimuth;
            if (az < 0.0) az += 360.0;
            order[roundHalfAway(az * n / 360.0) % n] = m;
        }
        std::vector<std::vector<double>>* ring = rings[el];
        for (int e = 0; e < 2; ++e)
        {
            ring[e].resize(n);
            for (long i = 0; i < n; ++i)
            {
                const size_t a = order[i], b = order[(n - i) % n];
                ring[e][i].resize(kBins);
                for (int k = 0; k < kBins; ++k)
                    ring[e][i][k] = 0.5 * (logMag[e][a][k] + logMag[1 - e][b][k]);
            }
        }
    }

    // 3. Delay model scale from the measured interaural time differences.
    {
        double num = 0.0, den = 0.0;
        for (size_t m = 0; m < mcount; ++m)
        {
            double v[3];
            directionVector(measured.measurements[m].azimuth, measured.measurements[m].elevation, v);
            const double df = delayShape(earAngle(v, 0)) - delayShape(earAngle(v, 1));
            const double itd = rep.onset48[0][m] - rep.onset48[1][m];
            num += itd * df;
            den += df * df;
            if (std::fabs(measured.measurements[m].elevation) < 1e-9 &&
                std::fabs(measured.measurements[m].azimuth - 90.0) < 1e-9)
                rep.measuredItd90 = itd;
        }
        rep.itdScaleFitted = num / den;
        rep.itdScale = std::min(kDelayScaleMax, std::max(kDelayScaleMin, rep.itdScaleFitted));
        double err = 0.0;
        for (size_t m = 0; m < mcount; ++m)
        {
            double v[3];
            directionVector(measured.measurements[m].azimuth, measured.measurements[m].elevation, v);
            const double model = rep.itdScale * (delayShape(earAngle(v, 0)) - delayShape(earAngle(v, 1)));
            const double d = model - (rep.onset48[0][m] - rep.onset48[1][m]);
            err += d * d;
        }
        rep.itdRmsError = std::sqrt(err / mcount);
    }
    const double k = rep.itdScale;
    auto delayOf = [k](const double v[3], int ear)
    { return kDelayCentre + k * delayShape(earAngle(v, ear)); };

    // 4. Log-magnitudes on the grid.
    const std::vector<std::vector<double>>* lowest = rings.at(roundHalfAway(kLowestMeasured));
    std::vector<double> pole[2];
    for (int e = 0; e < 2; ++e)
    {
        pole[e].assign(kBins, 0.0);
        const size_t n = lowest[e].size();
        for (size_t i = 0; i < n; ++i)
            for (int b = 0; b < kBins; ++b)
                pole[e][b] += lowest[e][i][b] / n;
    }
    std::vector<std::vector<double>> grid[2];
    grid[0].resize(kDirectionCount);
    grid[1].resize(kDirectionCount);
    for (int r = 0; r < kRingCount; ++r)
    {
        const double el = ringElevation(r);
        const int n = kAzimuthCounts[r];
        for (int a = 0; a < n; ++a)
        {
            const int dir = firstDirection(r) + a;
            std::vector<double> resp[2];
            const std::vector<std::vector<double>>* ring =
                el >= kLowestMeasured ? rings.at(roundHalfAway(el)) : lowest;
            const long count = static_cast<long>(ring[0].size());
            ringAt(ring, n == 1 ? 0 : static_cast<long>(a) * count, n == 1 ? 1 : 2L * (n - 1), resp);
            if (el < kLowestMeasured)
            {
                // Below the measurements: the lowest measured ring at the same azimuth, blended
                // towards the mean of that ring (the pole) with depth, then shaped by the change of a
                // spherical head's shadow between the two elevations and by a torso shadow that
                // deepens towards the pole.
                const double depth = (kLowestMeasured - el) / (kLowestMeasured + 90.0);
                const double c = std::cos(0.5 * kPi * depth);
                const double w = c * c;
                double vt[3], vb[3];
                directionVector(gridAzimuth(r, a), el, vt);
                directionVector(gridAzimuth(r, a), kLowestMeasured, vb);
                const double tau = kHeadRadius / (2.0 * kSpeedOfSound);
                const double torsoGain = std::pow(10.0, -kTorsoShadowDb * depth / 20.0);
                const double torsoTau = 1.0 / (2.0 * kPi * kTorsoCorner);
                for (int e = 0; e < 2; ++e)
                {
                    const double at = brownDudaAlpha(earAngle(vt, e)), ab = brownDudaAlpha(earAngle(vb, e));
                    for (int b = 0; b < kBins; ++b)
                    {
                        const double omega = 2.0 * kPi * 48000.0 * b / kFftSize;
                        resp[e][b] = w * resp[e][b] + (1.0 - w) * pole[e][b] +
                                     firstOrderLogMagnitude(omega, at * tau, ab * tau) +
                                     firstOrderLogMagnitude(omega, torsoGain * torsoTau, torsoTau);
                    }
                }
            }
            // Median plane and poles: both ears identical.
            if (n == 1 || a == 0 || a == n - 1)
                for (int b = 0; b < kBins; ++b)
                {
                    const double m = 0.5 * (resp[0][b] + resp[1][b]);
                    resp[0][b] = m;
                    resp[1][b] = m;
                }
            grid[0][dir] = std::move(resp[0]);
            grid[1][dir] = std::move(resp[1]);
        }
    }

    // 5. Overall gain: the diffuse-field power between 500 and 1500 Hz is 1. Below 400 Hz the
    //    magnitude is brought smoothly to 1 (0 dB): the measurement loudspeaker rolls off there,
    //    while a head's response tends to 1 at low frequencies.
    const std::vector<SphereDirection> dirs = sphereDirections();
    {
        double power = 0.0, weight = 0.0;
        for (const SphereDirection& d : dirs)
            for (int e = 0; e < 2; ++e)
                for (int b = 0; b < kBins; ++b)
                {
                    const double f = 48000.0 * b / kFftSize;
                    if (f >= 500.0 && f <= 1500.0)
                    {
                        power += d.weight * std::exp(2.0 * grid[e][d.grid][b]);
                        weight += d.weight;
                    }
                }
        rep.gain = 1.0 / std::sqrt(power / weight);
    }
    const double logGain = std::log(rep.gain);

    // 6. The stored responses (minimum phase, onset at tap 0) and the delays of both sets.
    std::vector<std::vector<double>> final48(static_cast<size_t>(kDirectionCount) * 2),
        final16(final48.size());
    BuiltSet& s48 = tables.set48;
    BuiltSet& s16 = tables.set16;
    s48.sampleRate = 48000;
    s48.taps = kTaps48;
    s48.shTaps = kShTaps48;
    s16.sampleRate = 16000;
    s16.taps = kTaps16;
    s16.shTaps = kShTaps16;
    s48.azimuthCounts.assign(kAzimuthCounts, kAzimuthCounts + kRingCount);
    s16.azimuthCounts = s48.azimuthCounts;
    s48.delay.resize(kDirectionCount * 2);
    s16.delay.resize(kDirectionCount * 2);
    std::vector<double> data48;
    std::vector<std::vector<double>> logMag16(final48.size());
    for (int r = 0; r < kRingCount; ++r)
        for (int a = 0; a < kAzimuthCounts[r]; ++a)
        {
            const int dir = firstDirection(r) + a;
            double v[3];
            directionVector(gridAzimuth(r, a), ringElevation(r), v);
            for (int e = 0; e < 2; ++e)
            {
                std::vector<double> lm = grid[e][dir];
                for (int b = 0; b < kBins; ++b)
                    lm[b] = (1.0 - lowBand(48000.0 * b / kFftSize, 150.0, 400.0)) * (lm[b] + logGain);
                // Notches deeper than kNotchDepthDb below the response's maximum are filled up to
                // that depth: they carry no audible detail, and their long minimum-phase ringing
                // would not fit the 128 taps.
                const double top = *std::max_element(lm.begin(), lm.end());
                for (double& x : lm)
                    x = std::max(x, top - kNotchDepthDb * std::log(10.0) / 20.0);
                std::vector<double> r48 = minimumPhase(lm, kFftSize, kTaps48);
                fadeOut(r48, kFade48);
                // 16000 Hz: the 48000 Hz response's magnitude below 8000 Hz, minimum phase. Built from
                // the magnitude at the 16000 Hz bins, so nothing above its Nyquist frequency enters.
                std::vector<double> re, im;
                spectrumAt(r48, 48000.0, 16000.0 / kFft16, kFft16 / 2 + 1, re, im);
                std::vector<double> lm16(kFft16 / 2 + 1);
                for (int b = 0; b <= kFft16 / 2; ++b)
                {
                    lm16[b] = std::log(std::max(kMagnitudeFloor, std::sqrt(re[b] * re[b] + im[b] * im[b])));
                }
                data48.insert(data48.end(), r48.begin(), r48.end());
                final48[dir * 2 + e] = std::move(r48);
                logMag16[dir * 2 + e] = std::move(lm16);
                const long d48 = roundHalfAway(delayOf(v, e));
                s48.delay[dir * 2 + e] = static_cast<int>(d48);
                s16.delay[dir * 2 + e] = static_cast<int>(roundHalfAway(d48 / 3.0) + 30);
            }
        }
    s48.data = toFloat(data48);
    const FidelityReference reference(measured);
    rep.fidelity48 = reference.measure(s48);

    // 16000 Hz notch floor: a shallow floor fills the dips that KEMAR measures (the one after the
    // ear-canal resonance at the near ear and at the front most of all), a deep one lets the
    // minimum-phase responses ring so that some peak after tap 1. Each floor is tried against the
    // measurements; the one with the lowest error among those that keep every peak at tap 0 or 1
    // is used (the shallowest on a tie).
    for (double floorDb = kNotchFloor16MinDb; floorDb <= kNotchFloor16MaxDb + 1e-9;
         floorDb += kNotchFloor16StepDb)
    {
        FloorTrial trial;
        trial.floorDb = floorDb;
        BuiltSet candidate = s16;
        candidate.data = toFloat(responses16(logMag16, floorDb, nullptr));
        trial.latePeaks = kDirectionCount * 2 - peaksWithin(candidate.data, kTaps16, 1);
        trial.fidelity = reference.measure(candidate);
        rep.floorTrials16.push_back(trial);
    }
    {
        const FloorTrial* best = nullptr;
        for (const FloorTrial& t : rep.floorTrials16)
            if (t.latePeaks == 0 &&
                (!best || t.fidelity.logSpectralDistance < best->fidelity.logSpectralDistance))
                best = &t;
        // Should no floor keep every peak in place, the shallowest is the safest.
        rep.notchFloor16 = best ? best->floorDb : kNotchFloor16MinDb;
    }
    s16.data = toFloat(responses16(logMag16, rep.notchFloor16, &final16));
    rep.fidelity16 = reference.measure(s16);
    rep.peakAtAlignTap48 =
        peaksWithin(s48.data, kTaps48, kAlignTap) - peaksWithin(s48.data, kTaps48, kAlignTap - 1);

    // 7. Spherical-harmonic impulse responses (decoder convention). Each target is the stored
    //    response delayed by its continuous model delay less the smallest one below 1500 Hz, where
    //    the interaural time difference is the cue, and by the median-plane delay above 3000 Hz, so
    //    that the low orders keep the interaural level differences instead of smearing them.
    const std::vector<double> projDecoder = projector(dirs, false);
    const std::vector<double> projAmbix = projector(dirs, true);
    const int shiftFft = 1024;
    std::vector<std::vector<double>> shTargets(dirs.size() * 2), shTargets16(dirs.size() * 2);
    for (size_t i = 0; i < dirs.size(); ++i)
    {
        const SphereDirection& d = dirs[i];
        double v[3];
        directionVector(d.azimuth, d.elevation, v);
        for (int e = 0; e < 2; ++e)
        {
            const int src = d.mirrored ? 1 - e : e;
            std::vector<double> re(shiftFft, 0.0), im(shiftFft, 0.0);
            const std::vector<double>& fin = final48[d.grid * 2 + src];
            std::copy(fin.begin(), fin.end(), re.begin());
            fft(re, im, false);
            const double sLow = delayOf(v, e) - (kDelayCentre - k) + kShLatency;
            const double sHigh = k + kShLatency;
            for (int b = 0; b <= shiftFft / 2; ++b)
            {
                const double f = 48000.0 * b / shiftFft;
                const double w = lowBand(f, kShCrossoverLow, kShCrossoverHigh);
                const double s = w * sLow + (1.0 - w) * sHigh;
                const double ph = -2.0 * kPi * b * s / shiftFft;
                const double c = std::cos(ph), sn = std::sin(ph);
                const double xr = re[b] * c - im[b] * sn, xi = re[b] * sn + im[b] * c;
                re[b] = xr;
                im[b] = b == shiftFft / 2 ? 0.0 : xi;
                if (b > 0 && b < shiftFft / 2)
                {
                    re[shiftFft - b] = xr;
                    im[shiftFft - b] = -xi;
                }
            }
            fft(re, im, true);
            std::vector<double> target(kShTaps48);
            for (int t = 0; t < kShTaps48; ++t)
                target[t] = re[t] / shiftFft;
            shTargets16[i * 2 + e] = decimateSpectral(target, 256, kShTaps16 - 1);
            shTargets[i * 2 + e] = std::move(target);
        }
    }
    const std::vector<double> sh48 = fit(projDecoder, shTargets, kShTaps48);
    std::vector<double> sh16(static_cast<size_t>(2) * kShChannels * kShTaps16, 0.0);
    std::vector<double> sh16Short;
    for (int b = 0; b < 2 * kShChannels; ++b)
    {
        const std::vector<double> block(sh48.begin() + static_cast<long>(b) * kShTaps48,
                                        sh48.begin() + static_cast<long>(b + 1) * kShTaps48);
        const std::vector<double> dec = decimateSpectral(block, 256, kShTaps16 - 1);
        std::copy(dec.begin(), dec.end(), sh16.begin() + static_cast<long>(b) * kShTaps16);
        sh16Short.insert(sh16Short.end(), dec.begin(), dec.end());
    }
    s48.shData = toFloat(sh48);
    s16.shData = toFloat(sh16);
    const int orders[3] = {1, 2, kShOrder};
    for (int i = 0; i < 3; ++i)
    {
        rep.shError48[i] = reconstructionError(dirs, shTargets, sh48, kShTaps48, orders[i], false);
        rep.shError16[i] = reconstructionError(dirs, shTargets16, sh16Short, kShTaps16 - 1, orders[i], false);
    }

    // Interaural level difference at azimuth 90 on the horizontal ring, stored and decoded.
    {
        const int dir = firstDirection(9) + kAzimuthCounts[9] / 2;
        double energy[2] = {0.0, 0.0};
        for (int e = 0; e < 2; ++e)
            for (double x : final48[dir * 2 + e])
                energy[e] += x * x;
        rep.ildMeasured90 = 10.0 * std::log10(energy[1] / energy[0]);
        double v[3], y[kShChannels];
        directionVector(90.0, 0.0, v);
        decoderHarmonics(kShOrder, v, y);
        for (int i = 0; i < 3; ++i)
        {
            const int channels = (orders[i] + 1) * (orders[i] + 1);
            double en[2] = {0.0, 0.0};
            for (int e = 0; e < 2; ++e)
                for (int t = 0; t < kShTaps48; ++t)
                {
                    double s = 0.0;
                    for (int c = 0; c < channels; ++c)
                        s += y[c] * sh48[(static_cast<size_t>(e) * kShChannels + c) * kShTaps48 + t];
                    en[e] += s * s;
                }
            rep.ildDecoded90[i] = 10.0 * std::log10(en[1] / en[0]);
        }
    }

    // 8. Spherical-harmonic magnitude spectra (magnitude convention) of the stored responses.
    const std::vector<double> ambixAtDirs = harmonicsAt(dirs, true);
    for (int set = 0; set < 2; ++set)
    {
        const std::vector<std::vector<double>>& fin = set == 0 ? final48 : final16;
        std::vector<std::vector<double>> targets(dirs.size() * 2, std::vector<double>(kSpectrumLength));
        for (size_t i = 0; i < dirs.size(); ++i)
            for (int e = 0; e < 2; ++e)
            {
                const int src = dirs[i].mirrored ? 1 - e : e;
                std::vector<double> re(kSpectrumLength, 0.0), im(kSpectrumLength, 0.0);
                const std::vector<double>& x = fin[dirs[i].grid * 2 + src];
                std::copy(x.begin(), x.end(), re.begin());
                fft(re, im, false);
                for (int b = 0; b < kSpectrumLength; ++b)
                    targets[i * 2 + e][b] = std::sqrt(re[b] * re[b] + im[b] * im[b]);
            }
        BuiltSet& out = set == 0 ? s48 : s16;
        // The plain least-squares fit, for the report, and the fit in decibels that is stored.
        const std::vector<float> linear = toFloat(fit(projAmbix, targets, kSpectrumLength));
        (set == 0 ? rep.shMagLinear48 : rep.shMagLinear16) =
            magnitudeFigures(dirs, ambixAtDirs, targets, linear, out);
        int passes = 0;
        out.shMagData = toFloat(fitLogMagnitude(dirs, ambixAtDirs, targets, kSpectrumLength, &passes));
        rep.shMagPasses = std::max(rep.shMagPasses, passes);
        MagnitudeFieldFigures& figures = set == 0 ? rep.shMag48 : rep.shMag16;
        figures = magnitudeFigures(dirs, ambixAtDirs, targets, out.shMagData, out);
        (set == 0 ? rep.shMagError48 : rep.shMagError16) = figures.error;
    }
    return tables;
}

std::string emitSource(const BuiltSet& set, const std::string& regenerateCommand)
{
    const std::string ns = set.sampleRate == 48000 ? "DataSet48000" : "DataSet16000";
    const std::string rate = std::to_string(set.sampleRate);
    std::string out;
    out.reserve(set.data.size() * 20 + set.shData.size() * 20 + set.shMagData.size() * 20 + 4096);
    out += "// Generated file: do not edit. Built-in " + rate +
           " Hz HRTF data set, made by the tool tools/hrtf_tables from the MIT KEMAR\n"
           "// normal-pinna measurements (see the tool for the processing). Regenerate with:\n//   " +
           regenerateCommand + "\n";
    out += "// clang-format off\n#include \"KYRAudio_HRTFBuiltinData.h\"\n\nnamespace " + ns +
           "\n{\nnamespace HRTFData\n{\n";
    emitIntArray(out, "const int AZIMUTH_COUNTS[19]", set.azimuthCounts, 19);
    const std::string taps = std::to_string(set.taps);
    const std::string shTaps = std::to_string(set.shTaps);
    emitFloatArray(out, ("const float data[439 * 2 * " + taps + "]").c_str(), set.data);
    emitIntArray(out, "const int delay[439 * 2]", set.delay, 16);
    emitFloatArray(out, ("const float shData[2 * 81 * " + shTaps + "]").c_str(), set.shData);
    emitFloatArray(out, "const float shMagData[2 * 81 * 256]", set.shMagData);
    out += "} // namespace HRTFData\n} // namespace " + ns + "\n";
    return out;
}

} // namespace hrtf_tables
