/*
 * Runs first-order filters, y = b0 * x + b1 * x1 - a1 * y1, over one channel or over four
 * interleaved lanes with their own coefficients. A mode and a strength are turned into
 * coefficients, and the process methods carry the last input and output from one buffer to the
 * next, so a signal may be split at any point. A filter that is off copies its input but still
 * records the last sample, so switching it on continues from there without a jump in its history.
 */
#include "KYRAudio_IIRFilters.h"

#include <cstring>

#include "mathfun/mathfun.h"

#if !defined(KYR_SIMD_SSE) && !defined(KYR_SIMD_NEON) && !defined(KYR_SIMD_PORTABLE)
#error "Define one of KYR_SIMD_SSE, KYR_SIMD_NEON or KYR_SIMD_PORTABLE"
#endif

namespace KyrHQ
{
namespace Dsp
{
namespace
{
// One lane of the difference equation over n samples spaced `stride` floats apart; in may equal out.
inline void filterLane(const float* in, float* out, unsigned n, unsigned stride, float b0, float b1, float a1,
                       float& x1, float& y1)
{
    float xp = x1, yp = y1;
    for (unsigned i = 0; i < n; ++i)
    {
        // Read before the output is written, which is what lets in and out be the same buffer.
        const float x = in[i * stride];
        const float feedForward = b1 * xp + b0 * x;
        const float y = feedForward - a1 * yp;
        out[i * stride] = y;
        xp = x;
        yp = y;
    }
    x1 = xp;
    y1 = yp;
}

#if defined(KYR_SIMD_SSE) || defined(KYR_SIMD_NEON)
typedef v4sf vf;
// One step of the difference equation on four lanes, its products and sums rounded one by one.
inline vf step(vf x, vf b0, vf b1, vf a1, vf x1, vf y1)
{
    return sub_ps(add_ps(mul_ps(b1, x1), mul_ps(b0, x)), mul_ps(a1, y1));
}
#endif
} // namespace

void IIR1Filter::sCalcCoeffsFromMode(FilterMode mode, float strength, float& a1, float& b0, float& b1)
{
    float s = strength;
    if (s < 0.0f) s = 0.0f;
    if (s > 1.0f) s = 1.0f;

    float norm = 1.0f;
    switch (mode)
    {
    case HPF:
        // The norm gives unity gain at the highest frequency, while b0 and b1 cancel at DC. For s
        // = 0.5, a1 is -0.75 and norm 0.875.
        b0 = 1.0f;
        b1 = -1.0f;
        a1 = s * s - 1.0f;
        norm = (1.0f - a1) * 0.5f;
        break;
    case LPF:
    {
        // The norm gives unity gain at DC. For s = 0.5, c is 0.25, a1 is -0.75 and norm 0.25 /
        // 1.75, about 0.143. For s = 0 the input passes unchanged.
        const float c = (1.0f - s) * (1.0f - s);
        b0 = 1.0f;
        b1 = 1.0f - c;
        a1 = c - 1.0f;
        norm = (a1 + 1.0f) / (b1 + 1.0f);
        break;
    }
    case APF:
        // Having a1 equal b0 with b1 = 1 keeps the gain at one for all frequencies and changes
        // only the phase, so norm stays 1. At s = 1 this is a delay of one sample.
        b0 = (1.0f - s) / (s + 1.0f);
        b1 = 1.0f;
        a1 = b0;
        break;
    default:
        // Pass-through coefficients; the SIMD path relies on them for a lane that is off beside
        // active ones.
        a1 = 0.0f;
        b0 = 1.0f;
        b1 = 0.0f;
        break;
    }
    b0 *= norm;
    b1 *= norm;
}

void IIR1Filter::processBuffer(const float* pin, float* pout, unsigned nsamps)
{
    // With no samples, nsamps - 1 below would wrap around and index far outside the buffer.
    if (nsamps == 0) return;
    if (mode_ != OFF)
    {
        filterLane(pin, pout, nsamps, 1, b0_, b1_, a1_, x1_, y1_);
        return;
    }
    const float last = pin[nsamps - 1];
    if (pin != pout) std::memcpy(pout, pin, nsamps * sizeof(float));
    x1_ = y1_ = last;
}

void IIR1FilterV4::processBuffer(const float* pins, float* pouts, unsigned nsamps)
{
    if (nsamps == 0) return;
    const float* lastFrame = pins + 4 * static_cast<size_t>(nsamps - 1);
#if defined(KYR_SIMD_SSE) || defined(KYR_SIMD_NEON)
    // The plain copy is taken only when all four lanes are off; otherwise every lane goes through
    // the filter.
    const bool allOff = mode_[0] == OFF && mode_[1] == OFF && mode_[2] == OFF && mode_[3] == OFF;
    if (!allOff)
    {
        const vf b0 = load_ps(b0_), b1 = load_ps(b1_), a1 = load_ps(a1_);
        vf x1 = load_ps(x1_), y1 = load_ps(y1_);
        unsigned i = 0;
        for (; i + 4 <= nsamps; i += 4)
        {
            const float* in = pins + 4 * static_cast<size_t>(i);
            float* out = pouts + 4 * static_cast<size_t>(i);
            // All four frames are loaded before any is stored, so filtering in place works.
            const vf x0 = loadu_ps(in), xa = loadu_ps(in + 4), xb = loadu_ps(in + 8), xc = loadu_ps(in + 12);
            const vf y0 = step(x0, b0, b1, a1, x1, y1);
            const vf ya = step(xa, b0, b1, a1, x0, y0);
            const vf yb = step(xb, b0, b1, a1, xa, ya);
            const vf yc = step(xc, b0, b1, a1, xb, yb);
            storeu_ps(out, y0);
            storeu_ps(out + 4, ya);
            storeu_ps(out + 8, yb);
            storeu_ps(out + 12, yc);
            x1 = xc;
            y1 = yc;
        }
        // Frames beyond the last group of four (callers normally pass a multiple of 4).
        for (; i < nsamps; ++i)
        {
            // For 10 frames, the loop above handles 8 and this one the last 2.
            const vf x = loadu_ps(pins + 4 * static_cast<size_t>(i));
            y1 = step(x, b0, b1, a1, x1, y1);
            x1 = x;
            storeu_ps(pouts + 4 * static_cast<size_t>(i), y1);
        }
        store_ps(x1_, x1);
        store_ps(y1_, y1);
        return;
    }
    float last[4];
    std::memcpy(last, lastFrame, sizeof(last));
    if (pins != pouts) std::memcpy(pouts, pins, 4 * static_cast<size_t>(nsamps) * sizeof(float));
    for (int k = 0; k < 4; ++k)
        x1_[k] = y1_[k] = last[k];
#else
    // Each lane by its own mode.
    for (int k = 0; k < 4; ++k)
    {
        if (mode_[k] != OFF)
        {
            filterLane(pins + k, pouts + k, nsamps, 4, b0_[k], b1_[k], a1_[k], x1_[k], y1_[k]);
            continue;
        }
        const float last = lastFrame[k];
        if (pins != pouts)
            for (unsigned i = 0; i < nsamps; ++i)
                pouts[4 * static_cast<size_t>(i) + k] = pins[4 * static_cast<size_t>(i) + k];
        x1_[k] = y1_[k] = last;
    }
#endif
}
} // namespace Dsp
} // namespace KyrHQ
