#include "KYRAudio_HRTFInterpolation.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "KYRAudio_DspUtils.h"
#include "KYRAudio_HeadModel.h"
#include "KYRAudio_PFFFT.h"
#include "pffft.h"

namespace KyrHQ
{
namespace
{
const int N = kHRIRBufferLength;
const int kBins = kHRIRBufferLength / 2;
// Seconds; at 48000 Hz this floor is 45 samples.
const float kMinSphereDelay = 0.0009375f;

// 0..1; NaN becomes 0.
inline float clamp01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// Truncates v toward zero into [0, hi]; NaN becomes 0.
inline int truncClamped(float v, int hi)
{
    if (!(v > 0.0f)) return 0;
    // The limit is tested before the cast because converting a float outside the int range is
    // undefined.
    if (v >= static_cast<float>(hi)) return hi;
    return static_cast<int>(v);
}

// One 128-point real FFT setup shared by every spectral interpolation. A pffft setup is read-only
// once created, so all threads may use it at once; it lives for the rest of the process.
PFFFT_Setup* sharedSetup128()
{
    static PFFFT_Setup* const setup = newFftSetup(N, PFFFT_REAL);
    return setup;
}

// Modified Bessel function of the first kind, order 0 (power series).
double besselI0(double x)
{
    // Each term follows from the one before by a factor q / k², so no factorial is formed that
    // could overflow. For x = 2, q is 1 and the sum runs 1 + 1 + 0.25 + 0.0278 + ..., about
    // 2.2796.
    const double q = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 200; ++k)
    {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// Kaiser-windowed sinc for 147/160 conversion: gain 147/160, cut-off at half the output rate,
// symmetric about 1763.5. Each phase is then corrected to sum exactly to 1 (unit gain at DC for
// every output sample) by adding the missing amount in proportion to the window, which keeps the
// taps symmetric and within a few parts in a million of the plain windowed sinc.
struct ResamplerPrototype
{
    float h[kResamplerPrototypeLength];

    ResamplerPrototype()
    {
        const double kBeta = 7.85;
        const double centre = 0.5 * (kResamplerPrototypeLength - 1);
        const double i0Beta = besselI0(kBeta);
        double taps[kResamplerPrototypeLength];
        double window[kResamplerPrototypeLength];
        for (int t = 0; t < kResamplerPrototypeLength; ++t)
        {
            const double u = (t - centre) / 160.0;
            const double sinc = u == 0.0 ? 1.0 : std::sin(PI * u) / (PI * u);
            const double r = (t - centre) / centre;
            window[t] = besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
            taps[t] = 147.0 / 160.0 * sinc * window[t];
        }
        for (int p = 0; p < kResamplerPhases; ++p)
        {
            double sum = 0.0, windowSum = 0.0;
            for (int j = 0; j < kResamplerTapsPerPhase; ++j)
            {
                sum += taps[p + kResamplerPhases * j];
                windowSum += window[p + kResamplerPhases * j];
            }
            const double correction = (1.0 - sum) / windowSum;
            for (int j = 0; j < kResamplerTapsPerPhase; ++j)
            {
                const int t = p + kResamplerPhases * j;
                h[t] = static_cast<float>(taps[t] + correction * window[t]);
            }
        }
    }
};

const ResamplerPrototype& prototype()
{
    static const ResamplerPrototype table;
    return table;
}

// Built while the library loads, so that no render pays for them.
[[maybe_unused]] const float* const gPrototypeAtLoad = prototype().h;
[[maybe_unused]] PFFFT_Setup* const gSetup128AtLoad = sharedSetup128();

// 128 taps at 48000 Hz to 117 at 44100 Hz through the 147/160 polyphase prototype.
void resample147x160(float* ir, int outCount)
{
    // The padding lets the filter run over both ends without bounds tests. The lowest read is q -
    // 23 = 2 at the first output; for 117 outputs plus the delay the highest q is 25 + 127 * 160 /
    // 147 = 163, inside the 178 floats.
    const int kPad = 25;
    float in[kPad + N + kPad] = {};
    memcpy(in + kPad, ir, sizeof(float) * N);
    const float* h = prototype().h;
    const int kDelay = 11; // filter delay in output samples: 1763.5 / 160
    float out[N + kDelay];
    int p = 0;
    int q = kPad;
    // The extra leading outputs are computed and then dropped, so a peak keeps its place in time:
    // one at input tap 80 lands near output 80 * 147 / 160 = 73.5.
    for (int n = 0; n < outCount + kDelay; ++n)
    {
        float acc = 0.0f;
        for (int j = 0; j < kResamplerTapsPerPhase; ++j)
            acc += h[p + kResamplerPhases * j] * in[q - j];
        out[n] = acc;
        // One output step is 160 / 147 input samples. p holds the remainder in 147ths, so no
        // rounding error builds up: from p = 0 the next output uses phase 13 and an input position
        // one further on. From p = 134 or more the loop advances q twice.
        p += 160;
        while (p >= kResamplerPhases)
        {
            p -= kResamplerPhases;
            ++q;
        }
    }
    memcpy(ir, out + kDelay, sizeof(float) * outCount);
}

// Taps k of the linear interpolation read the source at k * srcRate / destRate; samples beyond
// the length read as 0.
inline float linearTap(const float* ir, int length, int k, double ratio)
{
    // Going from 48000 to 32000 Hz, k = 3 gives u = 4.5, the mean of taps 4 and 5. At k = 0 the
    // fraction is 0, so the second tap has no weight; this matters when upsampling in place, where
    // ir[1] has already been overwritten by then.
    const double u = k * ratio;
    const int i = static_cast<int>(u);
    const float f = static_cast<float>(u - i);
    const float a = i < length ? ir[i] : 0.0f;
    const float b = i + 1 < length ? ir[i + 1] : 0.0f;
    return f * b + (1.0f - f) * a;
}

// Ear ear of response index, or null when the set holds no such response.
inline const float* response(const HRTFDataSet& data, int index, int ear, int stride)
{
    if (index < 0 || data.HRTFData == nullptr) return nullptr;
    // The two ears of a response lie next to each other, each stride floats long: index 3, ear 1
    // at stride 128 starts at (3 * 2 + 1) * 128 = 896. The product is formed in size_t so that a
    // large set does not overflow int.
    return data.HRTFData + (static_cast<size_t>(index) * 2 + ear) * static_cast<size_t>(stride);
}

// Onset delay of ear ear of response index, within [0, 128].
inline int onsetDelay(const HRTFDataSet& data, int index, int ear)
{
    if (index < 0 || data.Delays == nullptr) return 0;
    const int32_t d = data.Delays[static_cast<size_t>(index) * 2 + ear];
    // The upper limit keeps the shifted write position within the output buffer; a delay of N
    // leaves no room for taps and the entry is skipped.
    return d < 0 ? 0 : (d > N ? N : d);
}
} // namespace

// Passing x before z measures the angle from +z towards +x, so (1, 0, 1) gives 45 degrees.
float calculateAzimuth(const KYR::Vector3<float>& vec)
{
    return atan2f(vec.x, vec.z) * RADIANS_TO_DEGREES;
}

// The horizontal length is never negative, which confines the result to -90 to 90 degrees.
float calculateElevation(const KYR::Vector3<float>& vec)
{
    return atan2f(vec.y, sqrtf(vec.x * vec.x + vec.z * vec.z)) * RADIANS_TO_DEGREES;
}

void vectorToDistanceAndAngles(KYR::Vector3<float> vector, float* distance, float* azimuth, float* elevation)
{
    *distance = vector.length();
    // Very short vectors have no dependable direction, so they count as straight ahead. A NaN
    // length fails the test and takes the same branch.
    if (*distance > 0.01f)
    {
        *azimuth = calculateAzimuth(vector);
        *elevation = calculateElevation(vector);
    }
    else
    {
        *azimuth = 0.0f;
        *elevation = 0.0f;
    }
}

int hrtfTapsPerEar(uint32_t sampleRate)
{
    // The product is taken in 64 bits and the division truncates, so a rate that does not divide
    // evenly loses the fractional tap. The result is also the stride between stored responses, so
    // it must match the way the set was laid out.
    return static_cast<int>(static_cast<uint64_t>(sampleRate) * DEFAULT_HRTF_LENGTH /
                            HRTF_DEFAULT_SAMPLE_RATE);
}

// Finds the two rings around the elevation, then two neighbours in each. Stored azimuths cover 0
// to 180 degrees; a direction on the left uses its mirror image with the ears exchanged. The
// indices run through all rings in order, so a ring's offset is the sum of the counts before it.
void angleToIndex(const HRTFDataSet& data, float azimuth, float elevation, InterpolationSample* sample)
{
    const int count = data.Header.ElevationCount;
    if (count < 1 || data.AzimuthCounts == nullptr)
    {
        for (int k = 0; k < 4; ++k)
        {
            sample->indices[k] = -1;
            sample->flipped[k] = false;
        }
        sample->x[0] = sample->x[1] = sample->y = 0.0f;
        return;
    }

    // Stays just under 90, so a set reaching 90 degrees still gets two different rings at the
    // pole. With 19 rings from -90 to 90, elevation 90 gives rings 17 and 18 with y near 0.999. A
    // NaN elevation passes through and ends at ring 0 with y = 0.
    const float e = std::min(elevation, 89.99f);
    const float emin = data.Header.ElevationMinimum;
    const float emax = data.Header.ElevationMaximum;
    const float step = count > 1 ? (emax - emin) / static_cast<float>(count - 1) : 0.0f;
    int lower, upper;
    if (e < emin || count == 1)
        lower = upper = 0;
    else if (e >= emax)
        lower = upper = count - 1;
    else
    {
        // With 19 rings 10 degrees apart from -90, elevation 25 gives 115 / 10 = 11.5: rings 11
        // and 12, and y = 0.5 further down.
        lower = truncClamped((e - emin) / step, count - 1);
        upper = std::min(lower + 1, count - 1);
    }

    // Rings with no directions store nothing; indices stay below the total the counts announce.
    int64_t total = 0, lowerOffset = 0, upperOffset = 0;
    for (int r = 0; r < count; ++r)
    {
        if (r == lower) lowerOffset = total;
        if (r == upper) upperOffset = total;
        total += std::max(data.AzimuthCounts[r], 0);
    }

    float az = azimuth;
    // The loops below subtract one turn at a time, so large angles are first reduced by fmod.
    // Infinity would never leave the loops and becomes 0, as does NaN.
    if (!(std::fabs(az) <= 720.0f)) az = std::isfinite(az) ? std::fmod(az, 360.0f) : 0.0f;
    while (az < 0.0f)
        az += 360.0f;
    while (az > 360.0f)
        az -= 360.0f;
    const bool mirrored = az > 180.0f;
    // An azimuth of -90 has become 270 here, is mirrored, and is looked up as 90.
    const float a = mirrored ? 360.0f - az : az;

    for (int ringEntry = 0; ringEntry < 2; ++ringEntry)
    {
        const int ring = ringEntry == 0 ? lower : upper;
        const int64_t offset = ringEntry == 0 ? lowerOffset : upperOffset;
        const int n = data.AzimuthCounts[ring];
        int first = 0, second = 0;
        bool secondFlipped = mirrored;
        float x;
        if (n <= 1)
            x = a / 180.0f;
        else
        {
            const float s = 180.0f / static_cast<float>(n - 1);
            // With 19 directions the spacing is 10 degrees, so a = 25 gives entries 2 and 3 with x
            // = 0.5.
            first = truncClamped(a * static_cast<float>(n - 1) / 180.0f, n - 1);
            second = first + 1;
            x = (a - static_cast<float>(first) * s) / s;
            if (second >= n)
            {
                // This happens when a is 180, the last stored direction. The neighbour beyond it
                // is the same entry seen from the other side, hence the opposite ear order.
                second = n - 1;
                secondFlipped = !secondFlipped;
            }
        }
        const int k = ringEntry * 2;
        const int64_t last = total - 1;
        // An empty ring has the same offset as the ring after it, so it yields that ring's first
        // response; the limit catches empty rings at the end. A set with no directions at all
        // gives -1.
        sample->indices[k] = total > 0 ? static_cast<int>(std::min(offset + first, last)) : -1;
        sample->indices[k + 1] = total > 0 ? static_cast<int>(std::min(offset + second, last)) : -1;
        sample->flipped[k] = mirrored;
        sample->flipped[k + 1] = secondFlipped;
        sample->x[ringEntry] = clamp01(x);
    }

    float y = 0.0f;
    if (emin < e && count != 1) y = (e - (emin + static_cast<float>(lower) * step)) / step;
    sample->y = clamp01(y);
}

void convertToMagnitudePhase(const float* ir, complex* magPhase)
{
    // pffft needs its buffers aligned to 16 bytes, which the caller's array need not be, so the
    // input is copied first.
    alignas(16) float in[N];
    alignas(16) float spectrum[N];
    alignas(16) float work[N];
    memcpy(in, ir, sizeof(in));
    pffft_transform_ordered(sharedSetup128(), in, spectrum, work, PFFFT_FORWARD);
    for (int v = 0; v < kBins; ++v)
    {
        const float re = spectrum[2 * v];
        const float im = spectrum[2 * v + 1];
        // Pair 0 is not a true complex value but is treated like one; turning magnitude and phase
        // back with cosine and sine restores both of its parts.
        magPhase[v].re = sqrtf(re * re + im * im);
        magPhase[v].im = atan2f(im, re);
    }
}

int nearestEntry(const InterpolationSample& sample)
{
    // Not the geometric nearest: the ring and azimuth entry are picked as the image sources
    // expect them.
    if (sample.y > 0.0f) return sample.x[1] > 0.5f ? 2 : 0;
    return sample.x[0] > 0.5f ? 1 : 0;
}

void bilinearWeights(const InterpolationSample& sample, float* weights)
{
    // The four weights sum to 1. With x = {0.5, 0.25} and y = 0.2 they are 0.4, 0.4, 0.15 and
    // 0.05.
    weights[0] = (1.0f - sample.x[0]) * (1.0f - sample.y);
    weights[1] = sample.x[0] * (1.0f - sample.y);
    weights[2] = (1.0f - sample.x[1]) * sample.y;
    weights[3] = sample.x[1] * sample.y;
}

const float* nearestResponse(const HRTFDataSet& data, const InterpolationSample& sample, int channel,
                             int* taps)
{
    // The full stride locates the response, while the copied length is limited to the buffer: a
    // 96000 Hz set has 256 taps per ear, of which the first 128 are used.
    const int stride = hrtfTapsPerEar(data.Header.SampleRate);
    *taps = std::min(stride, N);
    const int k = nearestEntry(sample);
    return response(data, sample.indices[k], sample.flipped[k] ? 1 - channel : channel, stride);
}

// Both ir pointers must be valid even for a single channel: Blend clears the first L taps of both
// channels, and the phase methods clear a channel outside the range entirely. ChooseNearest and
// BlendMinDelay leave such a channel untouched.
void interpolateHRTF(const HRTFDataSet& data, const InterpolationSample& sample, float** ir, int firstChan,
                     int lastChan)
{
    const int stride = hrtfTapsPerEar(data.Header.SampleRate);
    const int L = std::min(stride, N);
    const int c0 = std::max(firstChan, 0);
    const int c1 = std::min(lastChan, 1);

    // Blend relies on this tail being zero, because its delayed responses can reach past tap L.
    for (int c = c0; c <= c1; ++c)
        for (int t = L; t < N; ++t)
            ir[c][t] = 0.0f;

    float w[4];
    bilinearWeights(sample, w);
    // A mirrored entry was measured on the other side of the head, so the left output takes its
    // right ear and the reverse.
    auto earOf = [&](int k, int c) { return sample.flipped[k] ? 1 - c : c; };

    switch (sample.method)
    {
    case InterpolationMethod_ChooseNearest:
        for (int c = c0; c <= c1; ++c)
        {
            int taps;
            const float* r = nearestResponse(data, sample, c, &taps);
            if (r)
                memcpy(ir[c], r, sizeof(float) * static_cast<size_t>(L));
            else
                memset(ir[c], 0, sizeof(float) * static_cast<size_t>(L));
        }
        break;
    case InterpolationMethod_Blend:
    {
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < L; ++t)
                ir[c][t] = 0.0f;
        for (int k = 0; k < 4; ++k)
            for (int c = c0; c <= c1; ++c)
            {
                const int ear = earOf(k, c);
                const float* r = response(data, sample.indices[k], ear, stride);
                if (!r) continue;
                // Bounded by the output buffer, not by the stored length: a response may end after
                // tap L once delayed.
                const int d = onsetDelay(data, sample.indices[k], ear);
                // A 42-tap response delayed by 30 fills taps 30 to 71; a 128-tap one delayed by 30
                // loses its last 30 taps.
                const int count = std::min(L, N - d);
                const float* in[4] = {r, nullptr, nullptr, nullptr};
                const float weight[4] = {w[k], 0.0f, 0.0f, 0.0f};
                if (count > 0) Dsp::mixBlend4(in, weight, ir[c] + d, static_cast<size_t>(count));
            }
        break;
    }
    case InterpolationMethod_BlendMinDelay:
        for (int c = c0; c <= c1; ++c)
        {
            const float* r[4];
            for (int k = 0; k < 4; ++k)
                r[k] = response(data, sample.indices[k], earOf(k, c), stride);
            Dsp::blend4(r, w, ir[c], static_cast<size_t>(L));
        }
        break;
    case InterpolationMethod_PhaseTruncation:
    case InterpolationMethod_PhaseLerp:
    case InterpolationMethod_NoPhase:
    {
        const int phaseEntry = (sample.x[1] > 0.5f ? 2 : 0) + (sample.x[0] > 0.5f ? 1 : 0);
        alignas(16) float padded[N];
        alignas(16) float spectrum[N];
        alignas(16) float out[N];
        alignas(16) float work[N];
        complex mp[4][kBins];
        for (int c = 0; c < 2; ++c)
        {
            // Skips two transforms' worth of setup for a channel nobody asked for, but still
            // leaves it silent.
            if (c < c0 || c > c1)
            {
                memset(ir[c], 0, sizeof(float) * N);
                continue;
            }
            for (int k = 0; k < 4; ++k)
            {
                const float* r = response(data, sample.indices[k], earOf(k, c), stride);
                for (int t = 0; t < N; ++t)
                    padded[t] = (r && t < L) ? r[t] : 0.0f;
                convertToMagnitudePhase(padded, mp[k]);
            }
            for (int v = 0; v < kBins; ++v)
            {
                // pffft does not scale, so a forward and a backward transform together multiply by
                // the length. The literal must change together with N.
                const float magnitude =
                    (w[0] * mp[0][v].re + w[1] * mp[1][v].re + w[2] * mp[2][v].re + w[3] * mp[3][v].re) /
                    128.0f;
                // Stays 0 for NoPhase, which puts the whole magnitude into the real part; in pair
                // 0 that is the DC value, and the Nyquist value becomes 0.
                float phase = 0.0f;
                if (sample.method == InterpolationMethod_PhaseTruncation)
                    phase = mp[phaseEntry][v].im;
                else if (sample.method == InterpolationMethod_PhaseLerp)
                    phase = w[0] * mp[0][v].im + w[1] * mp[1][v].im + w[2] * mp[2][v].im + w[3] * mp[3][v].im;
                spectrum[2 * v] = magnitude * cosf(phase);
                spectrum[2 * v + 1] = magnitude * sinf(phase);
            }
            pffft_transform_ordered(sharedSetup128(), spectrum, out, work, PFFFT_BACKWARD);
            memcpy(ir[c], out, sizeof(float) * N);
        }
        break;
    }
    default:
        break;
    }
}

const float* resamplerPrototype147x160()
{
    return prototype().h;
}

void resampleInPlace(float* ir, int length, int srcRate, int destRate, bool highQuality)
{
    if (srcRate == destRate || destRate < 16000 || destRate > 48000) return;
    if (ir == nullptr || length <= 0 || srcRate <= 0) return;
    // For 128 taps and 44100 Hz this is 117.6, cut to 117. Since destRate is at most 48000, R
    // never exceeds length and the writes stay inside ir. The 64-bit product avoids overflow for
    // long inputs.
    const int R = static_cast<int>(static_cast<int64_t>(length) * destRate / HRTF_DEFAULT_SAMPLE_RATE);

    // The polyphase table fits just this rate pair and its buffers just this length; other cases
    // use linear interpolation, which has no low-pass filter.
    if (length == N && destRate == 44100 && highQuality && srcRate == HRTF_DEFAULT_SAMPLE_RATE)
        resample147x160(ir, R);
    else
    {
        // Output k reads the source around k * srcRate / destRate. Downsampling reads at or after
        // k, so increasing k never reads a written sample; upsampling reads at or before k, so it
        // runs from the end. Either way every tap comes from the untouched input.
        const double ratio = static_cast<double>(srcRate) / destRate;
        if (srcRate > destRate)
            for (int k = 0; k < R; ++k)
                ir[k] = linearTap(ir, length, k, ratio);
        else
            for (int k = R - 1; k >= 0; --k)
                ir[k] = linearTap(ir, length, k, ratio);
    }
    for (int k = R; k < length; ++k)
        ir[k] = 0.0f;
}

float calculateMaxSphereDelay(float sphereRadius)
{
    // A radius that is not finite counts as 0 and, like a negative one, ends at the minimum delay.
    const float r = std::isfinite(sphereRadius) ? std::min(sphereRadius, kMaxHeadRadius) : 0.0f;
    // A quarter of the circumference, r * pi / 2, is the longest way sound bends around the sphere
    // from its edge to the far ear.
    return std::max(r / SPEED_OF_SOUND * 1.5707964f, kMinSphereDelay);
}

void getITD(KYR::Vector3<float> relativePosition, const SnowmanConfig& snowman, int sampleRate,
            float outsideness, int* delay)
{
    const float radius = snowman.headRadius;
    if (!(radius > 0.0f) || !std::isfinite(radius))
    {
        delay[0] = delay[1] = 0;
        return;
    }
    const double r = std::min(radius, kMaxHeadRadius);
    const double dx = relativePosition.normalized().x;
    const double halfPi = 1.5707963267948966;
    // Added to both ears as a common offset, because the term for the nearer ear is negative. For
    // outsideness from 0 to 1 the sum stays positive, as the base is at least pi / 2 times the
    // radius delay and the term at least -1 times it.
    const double base = calculateMaxSphereDelay(static_cast<float>(r));
    for (int ear = 0; ear < 2; ++ear)
    {
        // Cosine between the ear axis (-x left, +x right) and the source direction.
        const double cosine = std::max(-1.0, std::min(1.0, ear == 0 ? -dx : dx));
        const double theta = std::acos(cosine);
        const double scale = r / SPEED_OF_SOUND * outsideness;
        // An ear facing the source hears it directly and earlier by the cosine part; a shadowed
        // ear waits for the arc around the head. Both forms are 0 at 90 degrees, so the delay has
        // no jump there. A source straight ahead gives both ears the base delay; one at the far
        // right gives the right ear -scale and the left pi / 2 * scale.
        const double term = theta < halfPi ? -std::cos(theta) * scale : (theta - halfPi) * scale;
        const double samples = std::round((base + term) * sampleRate);
        // A NaN fails the comparison and gives 0 instead of an undefined cast.
        delay[ear] = samples > 0.0 ? static_cast<int>(samples) : 0;
    }
}
} // namespace KyrHQ
