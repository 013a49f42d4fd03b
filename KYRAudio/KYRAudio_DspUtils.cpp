// Compiled once for the build's own instruction set and, in builds with a second code path, once
// more by KYRAudio_DspUtilsAVX2.cpp for AVX2 (KYR_DSP_AVX2_COPY): that copy holds only the kernels,
// in namespace Dsp::Avx2, and the public functions here run the copy of the chosen path.
#include "KYRAudio_DspUtils.h"

#include <stdint.h>

#include <atomic>

#include "Platforms/KYRAudio_Platform.h"
#include "mathfun/mathfun.h"

#if defined(KYR_SIMD_SSE) || defined(KYR_SIMD_NEON)
#define KYR_DSP_VECTOR 1
#elif !defined(KYR_SIMD_PORTABLE)
#error "Define one of KYR_SIMD_SSE, KYR_SIMD_NEON or KYR_SIMD_PORTABLE"
#endif

namespace KyrHQ
{
namespace Dsp
{
namespace
{
// A 32-bit item of any type: the interleaving kernels copy floats and integers alike.
typedef uint32_t __attribute__((may_alias)) Item;

// Lane offsets of the vectorised gain ramp.
alignas(16) const float s_SimdIncTable[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Saved control words of the kernel set; only exitOnce writes them.
[[maybe_unused]] uint32_t s_FpuCtrlWord = 0;
[[maybe_unused]] uint32_t s_SimdCtrlWord = 0;

inline float add(float a, float b)
{
    return a + b;
}
inline float mul(float a, float b)
{
    return a * b;
}

#if defined(KYR_DSP_VECTOR)
// The four-lane layer under the names the kernels below share with their scalar loops.
typedef v4sf vf;
template <bool Aligned> inline vf load(const float* p)
{
    return Aligned ? load_ps(p) : loadu_ps(p);
}
template <bool Aligned> inline void store(float* p, vf v)
{
    if (Aligned)
        store_ps(p, v);
    else
        storeu_ps(p, v);
}
inline vf add(vf a, vf b)
{
    return add_ps(a, b);
}
inline vf mul(vf a, vf b)
{
    return mul_ps(a, b);
}
#endif

#if defined(KYR_DSP_VECTOR)
// Whether every pointer lies on a 16-byte boundary.
inline bool aligned16(const void* a, const void* b)
{
    return zv_IsAligned16(a) && zv_IsAligned16(b);
}
inline bool aligned16(const void* a, const void* b, const void* c)
{
    return aligned16(a, b) && zv_IsAligned16(c);
}

// Runs out[i] = op(a[i], b[i]) over the largest multiple of 16 samples, four vectors per step.
template <bool Aligned, typename Op>
inline void blocks16(const float* a, const float* b, float* out, size_t nblocks, const Op& op)
{
    for (size_t blk = 0; blk < nblocks; ++blk, a += 16, b += 16, out += 16)
    {
        const vf r0 = op(load<Aligned>(a), load<Aligned>(b));
        const vf r1 = op(load<Aligned>(a + 4), load<Aligned>(b + 4));
        const vf r2 = op(load<Aligned>(a + 8), load<Aligned>(b + 8));
        const vf r3 = op(load<Aligned>(a + 12), load<Aligned>(b + 12));
        store<Aligned>(out, r0);
        store<Aligned>(out + 4, r1);
        store<Aligned>(out + 8, r2);
        store<Aligned>(out + 12, r3);
    }
}
#endif

// out[i] = op(a[i], b[i]) for i below n; op takes floats or vectors. Elements are independent, so
// out may be the same array as a or b.
template <typename Op>
inline void mapSamples(const float* a, const float* b, float* out, size_t n, const Op& op)
{
    size_t i = 0;
#if defined(KYR_DSP_VECTOR)
    const size_t nblocks = n / 16;
    if (aligned16(a, b, out))
        blocks16<true>(a, b, out, nblocks, op);
    else
        blocks16<false>(a, b, out, nblocks, op);
    i = nblocks * 16;
#endif
    for (; i < n; ++i)
        out[i] = op(a[i], b[i]);
}

#if defined(KYR_DSP_VECTOR)
// The vector part of the gain ramp over nblocks blocks of 16 samples.
template <bool Aligned>
inline void rampBlocks(const float* pin, float* pout, size_t nblocks, float gainStart, float gainSlope)
{
    const vf start = splat(gainStart);
    const vf slope = splat(gainSlope);
    vf g0 = add(start, mul(load<true>(s_SimdIncTable), slope));
    vf g1 = add(start, mul(load<true>(s_SimdIncTable + 4), slope));
    vf g2 = add(start, mul(load<true>(s_SimdIncTable + 8), slope));
    vf g3 = add(start, mul(load<true>(s_SimdIncTable + 12), slope));
    const vf stride = splat(16.0f * gainSlope);
    for (size_t blk = 0; blk < nblocks; ++blk, pin += 16, pout += 16)
    {
        const vf r0 = mul(load<Aligned>(pin), g0);
        const vf r1 = mul(load<Aligned>(pin + 4), g1);
        const vf r2 = mul(load<Aligned>(pin + 8), g2);
        const vf r3 = mul(load<Aligned>(pin + 12), g3);
        store<Aligned>(pout, r0);
        store<Aligned>(pout + 4, r1);
        store<Aligned>(pout + 8, r2);
        store<Aligned>(pout + 12, r3);
        g0 = add(g0, stride);
        g1 = add(g1, stride);
        g2 = add(g2, stride);
        g3 = add(g3, stride);
    }
}

template <bool Aligned> inline float peakBlocks(const float* pin, size_t nblocks)
{
    vf m0 = splat(0.0f), m1 = m0, m2 = m0, m3 = m0;
    for (size_t blk = 0; blk < nblocks; ++blk, pin += 16)
    {
        m0 = max_ps(abs_ps(load<Aligned>(pin)), m0);
        m1 = max_ps(abs_ps(load<Aligned>(pin + 4)), m1);
        m2 = max_ps(abs_ps(load<Aligned>(pin + 8)), m2);
        m3 = max_ps(abs_ps(load<Aligned>(pin + 12)), m3);
    }
    return hmax_ps(max_ps(max_ps(m0, m1), max_ps(m2, m3)));
}
#endif
} // namespace

#if defined(KYR_DSP_AVX2_COPY)
namespace Avx2
{
#elif defined(KYR_SIMD_DISPATCH)
namespace Baseline
{
#endif

void interleave2x32(const void* pin0, const void* pin1, void* pout, size_t num32bitItems)
{
    const Item* a = static_cast<const Item*>(pin0);
    const Item* b = static_cast<const Item*>(pin1);
    Item* out = static_cast<Item*>(pout);
    size_t i = 0;
#if defined(KYR_DSP_VECTOR)
    const size_t m = num32bitItems & ~static_cast<size_t>(31);
    for (; i < m; i += 8)
    {
        const float* fa = reinterpret_cast<const float*>(a + i);
        const float* fb = reinterpret_cast<const float*>(b + i);
        float* fo = reinterpret_cast<float*>(out + 2 * i);
        vf lo0, hi0, lo1, hi1;
        zip_ps(load<false>(fa), load<false>(fb), &lo0, &hi0);
        zip_ps(load<false>(fa + 4), load<false>(fb + 4), &lo1, &hi1);
        store<false>(fo, lo0);
        store<false>(fo + 4, hi0);
        store<false>(fo + 8, lo1);
        store<false>(fo + 12, hi1);
    }
#endif
    for (; i < num32bitItems; ++i)
    {
        out[2 * i] = a[i];
        out[2 * i + 1] = b[i];
    }
}

void deinterleave2x32(const void* pin, void* pout0, void* pout1, size_t num32bitItems)
{
    const Item* in = static_cast<const Item*>(pin);
    Item* a = static_cast<Item*>(pout0);
    Item* b = static_cast<Item*>(pout1);
    size_t i = 0;
#if defined(KYR_DSP_VECTOR)
    const size_t m = num32bitItems & ~static_cast<size_t>(31);
    for (; i < m; i += 8)
    {
        const float* fi = reinterpret_cast<const float*>(in + 2 * i);
        vf e0, o0, e1, o1;
        unzip_ps(load<false>(fi), load<false>(fi + 4), &e0, &o0);
        unzip_ps(load<false>(fi + 8), load<false>(fi + 12), &e1, &o1);
        store<false>(reinterpret_cast<float*>(a + i), e0);
        store<false>(reinterpret_cast<float*>(a + i + 4), e1);
        store<false>(reinterpret_cast<float*>(b + i), o0);
        store<false>(reinterpret_cast<float*>(b + i + 4), o1);
    }
#endif
    for (; i < num32bitItems; ++i)
    {
        a[i] = in[2 * i];
        b[i] = in[2 * i + 1];
    }
}

void interleave4x32(const void* pin0, const void* pin1, const void* pin2, const void* pin3, void* pout,
                    size_t num32bitItems)
{
    const Item* in[4] = {static_cast<const Item*>(pin0), static_cast<const Item*>(pin1),
                         static_cast<const Item*>(pin2), static_cast<const Item*>(pin3)};
    Item* out = static_cast<Item*>(pout);
    for (size_t i = 0; i < num32bitItems; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = in[k][i];
}

void deinterleave4x32(const void* pin, void* pout0, void* pout1, void* pout2, void* pout3,
                      size_t num32bitItems)
{
    const Item* in = static_cast<const Item*>(pin);
    Item* out[4] = {static_cast<Item*>(pout0), static_cast<Item*>(pout1), static_cast<Item*>(pout2),
                    static_cast<Item*>(pout3)};
    for (size_t i = 0; i < num32bitItems; ++i)
        for (int k = 0; k < 4; ++k)
            out[k][i] = in[4 * i + k];
}

void accumulateSignals(const float* pin, float* pout, size_t nsamps)
{
    mapSamples(pin, pout, pout, nsamps, [](auto x, auto y) { return add(y, x); });
}

void addSignals(const float* pin0, const float* pin1, float* pout, size_t nsamps)
{
    mapSamples(pin0, pin1, pout, nsamps, [](auto x, auto y) { return add(x, y); });
}

void mixMono(const float* pin, float* pout, size_t nsamps, float gain)
{
    if (gain == 0.0f) return;
#if defined(KYR_DSP_VECTOR)
    const vf gv = splat(gain);
    mapSamples(pin, pout, pout, nsamps,
               [gain, gv](auto x, auto y)
               {
                   if constexpr (sizeof(x) == sizeof(float))
                       return add(y, mul(x, gain));
                   else
                       return add(y, mul(x, gv));
               });
#else
    mapSamples(pin, pout, pout, nsamps, [gain](float x, float y) { return add(y, mul(x, gain)); });
#endif
}

void ampMono(const float* pin, float* pout, size_t nsamps, float gain)
{
#if defined(KYR_DSP_VECTOR)
    const vf gv = splat(gain);
    mapSamples(pin, pin, pout, nsamps,
               [gain, gv](auto x, auto)
               {
                   if constexpr (sizeof(x) == sizeof(float))
                       return mul(x, gain);
                   else
                       return mul(x, gv);
               });
#else
    mapSamples(pin, pin, pout, nsamps, [gain](float x, float) { return mul(x, gain); });
#endif
}

float rampMono(const float* pin, float* pout, size_t nsamps, float gainStart, float gainSlope)
{
    if (gainSlope == 0.0f)
    {
        ampMono(pin, pout, nsamps, gainStart);
        return gainStart;
    }
    float g = gainStart;
    size_t i = 0;
#if defined(KYR_DSP_VECTOR)
    const size_t nblocks = nsamps / 16;
    if (aligned16(pin, pout))
        rampBlocks<true>(pin, pout, nblocks, gainStart, gainSlope);
    else
        rampBlocks<false>(pin, pout, nblocks, gainStart, gainSlope);
    i = nblocks * 16;
    // The tail restarts from the exact gain of its first sample rather than the lane gains.
    g = gainStart + static_cast<float>(i) * gainSlope;
#endif
    for (; i < nsamps; ++i)
    {
        pout[i] = pin[i] * g;
        g += gainSlope;
    }
    return g;
}

float getPeakLevelMono(const float* pin, size_t nsamps)
{
    float peak = 0.0f;
    size_t i = 0;
#if defined(KYR_DSP_VECTOR)
    const size_t nblocks = nsamps / 16;
    if (nblocks > 0)
        peak = zv_IsAligned16(pin) ? peakBlocks<true>(pin, nblocks) : peakBlocks<false>(pin, nblocks);
    i = nblocks * 16;
#endif
    for (; i < nsamps; ++i)
    {
        const float a = __builtin_fabsf(pin[i]);
        if (a > peak) peak = a;
    }
    return peak;
}

float getMagnitudeSquaredMono(const float* pin, size_t nsamps)
{
    float sum = 0.0f;
    for (size_t i = 0; i < nsamps; ++i)
        sum += pin[i] * pin[i];
    return sum;
}

namespace
{
// pout[i] = (Accumulate ? pout[i] : 0) + w[0] pin[0][i] + ... + w[M-1] pin[M-1][i], added left to
// right with each product rounded before its add.
template <bool Accumulate, size_t M>
inline void blendSamples(const float* const* pin, const float* w, float* pout, size_t nsamps)
{
    size_t i = 0;
#if defined(KYR_DSP_VECTOR)
    vf wv[M > 0 ? M : 1];
    for (size_t k = 0; k < M; ++k)
        wv[k] = splat(w[k]);
    for (; i + 4 <= nsamps; i += 4)
    {
        vf acc = Accumulate ? load<false>(pout + i) : splat(0.0f);
        for (size_t k = 0; k < M; ++k)
            acc = add(acc, mul(load<false>(pin[k] + i), wv[k]));
        store<false>(pout + i, acc);
    }
#endif
    for (; i < nsamps; ++i)
    {
        float acc = Accumulate ? pout[i] : 0.0f;
        for (size_t k = 0; k < M; ++k)
            acc = add(acc, mul(pin[k][i], w[k]));
        pout[i] = acc;
    }
}

// Blends the inputs of a four-way blend that are given, in their order.
template <bool Accumulate>
inline void blendGiven(const float* const* pin, const float* weights, float* pout, size_t nsamps)
{
    const float* in[4];
    float w[4];
    size_t m = 0;
    for (int k = 0; k < 4; ++k)
        if (pin[k] != nullptr)
        {
            in[m] = pin[k];
            w[m++] = weights[k];
        }
    switch (m)
    {
    case 4:
        blendSamples<Accumulate, 4>(in, w, pout, nsamps);
        break;
    case 3:
        blendSamples<Accumulate, 3>(in, w, pout, nsamps);
        break;
    case 2:
        blendSamples<Accumulate, 2>(in, w, pout, nsamps);
        break;
    case 1:
        blendSamples<Accumulate, 1>(in, w, pout, nsamps);
        break;
    default:
        blendSamples<Accumulate, 0>(in, w, pout, nsamps);
        break;
    }
}
} // namespace

void blend4(const float* const* pin, const float* weights, float* pout, size_t nsamps)
{
    blendGiven<false>(pin, weights, pout, nsamps);
}

void mixBlend4(const float* const* pin, const float* weights, float* pout, size_t nsamps)
{
    blendGiven<true>(pin, weights, pout, nsamps);
}

#if defined(KYR_DSP_AVX2_COPY) || defined(KYR_SIMD_DISPATCH)
} // namespace Avx2 or Baseline

// The kernels of one code path.
struct Kernels
{
    void (*interleave2x32)(const void*, const void*, void*, size_t);
    void (*deinterleave2x32)(const void*, void*, void*, size_t);
    void (*interleave4x32)(const void*, const void*, const void*, const void*, void*, size_t);
    void (*deinterleave4x32)(const void*, void*, void*, void*, void*, size_t);
    void (*accumulateSignals)(const float*, float*, size_t);
    void (*addSignals)(const float*, const float*, float*, size_t);
    void (*mixMono)(const float*, float*, size_t, float);
    void (*ampMono)(const float*, float*, size_t, float);
    float (*rampMono)(const float*, float*, size_t, float, float);
    float (*getPeakLevelMono)(const float*, size_t);
    float (*getMagnitudeSquaredMono)(const float*, size_t);
    void (*blend4)(const float* const*, const float*, float*, size_t);
    void (*mixBlend4)(const float* const*, const float*, float*, size_t);
};
#define KYR_DSP_KERNEL_TABLE(ns)                                                                             \
    {                                                                                                        \
        ns::interleave2x32, ns::deinterleave2x32, ns::interleave4x32, ns::deinterleave4x32,                  \
            ns::accumulateSignals, ns::addSignals, ns::mixMono, ns::ampMono, ns::rampMono,                   \
            ns::getPeakLevelMono, ns::getMagnitudeSquaredMono, ns::blend4, ns::mixBlend4                     \
    }
extern const Kernels kAvx2Kernels;
#endif

#if defined(KYR_DSP_AVX2_COPY)
const Kernels kAvx2Kernels = KYR_DSP_KERNEL_TABLE(Avx2);
#else
#if defined(KYR_SIMD_DISPATCH)
namespace
{
const Kernels kBaselineKernels = KYR_DSP_KERNEL_TABLE(Baseline);
// Written at start-up (and by the path switch while nothing is processed), read on every call.
std::atomic<const Kernels*> s_Kernels{&kBaselineKernels};
inline const Kernels& kernels()
{
    return *s_Kernels.load(std::memory_order_relaxed);
}
} // namespace

void useAvx2Kernels(bool avx2)
{
    s_Kernels.store(avx2 ? &kAvx2Kernels : &kBaselineKernels, std::memory_order_relaxed);
}

void interleave2x32(const void* pin0, const void* pin1, void* pout, size_t num32bitItems)
{
    kernels().interleave2x32(pin0, pin1, pout, num32bitItems);
}
void deinterleave2x32(const void* pin, void* pout0, void* pout1, size_t num32bitItems)
{
    kernels().deinterleave2x32(pin, pout0, pout1, num32bitItems);
}
void interleave4x32(const void* pin0, const void* pin1, const void* pin2, const void* pin3, void* pout,
                    size_t num32bitItems)
{
    kernels().interleave4x32(pin0, pin1, pin2, pin3, pout, num32bitItems);
}
void deinterleave4x32(const void* pin, void* pout0, void* pout1, void* pout2, void* pout3,
                      size_t num32bitItems)
{
    kernels().deinterleave4x32(pin, pout0, pout1, pout2, pout3, num32bitItems);
}
void accumulateSignals(const float* pin, float* pout, size_t nsamps)
{
    kernels().accumulateSignals(pin, pout, nsamps);
}
void addSignals(const float* pin0, const float* pin1, float* pout, size_t nsamps)
{
    kernels().addSignals(pin0, pin1, pout, nsamps);
}
void mixMono(const float* pin, float* pout, size_t nsamps, float gain)
{
    kernels().mixMono(pin, pout, nsamps, gain);
}
void ampMono(const float* pin, float* pout, size_t nsamps, float gain)
{
    kernels().ampMono(pin, pout, nsamps, gain);
}
float rampMono(const float* pin, float* pout, size_t nsamps, float gainStart, float gainSlope)
{
    return kernels().rampMono(pin, pout, nsamps, gainStart, gainSlope);
}
float getPeakLevelMono(const float* pin, size_t nsamps)
{
    return kernels().getPeakLevelMono(pin, nsamps);
}
float getMagnitudeSquaredMono(const float* pin, size_t nsamps)
{
    return kernels().getMagnitudeSquaredMono(pin, nsamps);
}
void blend4(const float* const* pin, const float* weights, float* pout, size_t nsamps)
{
    kernels().blend4(pin, weights, pout, nsamps);
}
void mixBlend4(const float* const* pin, const float* weights, float* pout, size_t nsamps)
{
    kernels().mixBlend4(pin, weights, pout, nsamps);
}
#else
void useAvx2Kernels(bool) {}
#endif

void breakIfSignal(const float* pin, float threshold, size_t nsamps)
{
    (void)pin;
    (void)threshold;
    (void)nsamps;
}

void initOnce() {}

void preProcess() {}

void postProcess() {}

void exitOnce()
{
    postProcess();
    s_FpuCtrlWord = 0;
    s_SimdCtrlWord = 0;
}
#endif // KYR_DSP_AVX2_COPY
} // namespace Dsp
} // namespace KyrHQ
