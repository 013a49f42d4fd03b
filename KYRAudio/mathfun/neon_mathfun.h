// Four-lane single-precision logarithm, exponential, sine and cosine for ARM NEON: the Cephes
// approximations of logf, expf, sinf and cosf evaluated on four floats at once, with the loads,
// stores and lane arithmetic of the engine's kernels (rounding rule in mathfun_constants.h).
#ifndef KYRAUDIO_NEON_MATHFUN_H
#define KYRAUDIO_NEON_MATHFUN_H

#include <arm_neon.h>

#include "mathfun_constants.h"

namespace KyrMathfunNEON
{
typedef float32x4_t v4sf;
typedef uint32x4_t v4su;
typedef int32x4_t v4si;

static inline v4sf splat(float f)
{
    return vdupq_n_f32(f);
}
// Four floats from and to 16-byte aligned memory.
static inline v4sf load_ps(const float* p)
{
    return vld1q_f32(p);
}
static inline void store_ps(float* p, v4sf v)
{
    vst1q_f32(p, v);
}
// Four floats from and to memory of any alignment.
static inline v4sf loadu_ps(const float* p)
{
    return vld1q_f32(p);
}
static inline void storeu_ps(float* p, v4sf v)
{
    vst1q_f32(p, v);
}
static inline v4sf add_ps(v4sf a, v4sf b)
{
    return vaddq_f32(a, b);
}
static inline v4sf sub_ps(v4sf a, v4sf b)
{
    return vsubq_f32(a, b);
}
static inline v4sf mul_ps(v4sf a, v4sf b)
{
    return vmulq_f32(a, b);
}
// |a|: the sign bit cleared, every other bit kept.
static inline v4sf abs_ps(v4sf a)
{
    return vabsq_f32(a);
}
// a > b ? a : b per lane, so a NaN in a gives b.
static inline v4sf max_ps(v4sf a, v4sf b)
{
    return vbslq_f32(vcgtq_f32(a, b), a, b);
}
// The largest lane.
static inline float hmax_ps(v4sf v)
{
    float32x2_t m = vpmax_f32(vget_low_f32(v), vget_high_f32(v));
    m = vpmax_f32(m, m);
    return vget_lane_f32(m, 0);
}
// Interleaves a and b: lo = a0 b0 a1 b1, hi = a2 b2 a3 b3. Lanes move with their bits intact.
static inline void zip_ps(v4sf a, v4sf b, v4sf* lo, v4sf* hi)
{
    const float32x4x2_t z = vzipq_f32(a, b);
    *lo = z.val[0];
    *hi = z.val[1];
}
// Splits x y into even = x0 x2 y0 y2 and odd = x1 x3 y1 y3.
static inline void unzip_ps(v4sf x, v4sf y, v4sf* even, v4sf* odd)
{
    const float32x4x2_t u = vuzpq_f32(x, y);
    *even = u.val[0];
    *odd = u.val[1];
}
static inline v4sf mulAdd(v4sf a, v4sf b, v4sf c)
{
    return vaddq_f32(vmulq_f32(a, b), c);
}
static inline v4sf andMask(v4sf a, v4su m)
{
    return vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(a), m));
}

// Natural logarithm; a lane that is not above 0 (or is NaN) gives NaN.
static inline v4sf log_ps(v4sf x)
{
    using namespace KyrMathfun;
    const v4sf one = splat(1.0f);
    const v4su valid = vcgtq_f32(x, vdupq_n_f32(0.0f));
    x = vmaxq_f32(x, vdupq_n_f32(0.0f));

    // Split x = m * 2^e with m in [0.5, 1).
    v4si bits = vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_f32(x), 23));
    v4su mant = vandq_u32(vreinterpretq_u32_f32(x), vdupq_n_u32(~0x7f800000u));
    mant = vorrq_u32(mant, vreinterpretq_u32_f32(splat(0.5f)));
    x = vreinterpretq_f32_u32(mant);
    bits = vsubq_s32(bits, vdupq_n_s32(0x7f));
    v4sf e = vaddq_f32(vcvtq_f32_s32(bits), one);

    // m below sqrt(1/2): use 2m - 1 and lower the exponent, else m - 1.
    const v4su small = vcltq_f32(x, splat(kSqrtHalf));
    const v4sf doubled = andMask(x, small);
    x = vsubq_f32(x, one);
    e = vsubq_f32(e, andMask(one, small));
    x = vaddq_f32(x, doubled);

    const v4sf z = vmulq_f32(x, x);
    v4sf y = splat(kLogP0);
    y = mulAdd(y, x, splat(kLogP1));
    y = mulAdd(y, x, splat(kLogP2));
    y = mulAdd(y, x, splat(kLogP3));
    y = mulAdd(y, x, splat(kLogP4));
    y = mulAdd(y, x, splat(kLogP5));
    y = mulAdd(y, x, splat(kLogP6));
    y = mulAdd(y, x, splat(kLogP7));
    y = mulAdd(y, x, splat(kLogP8));
    y = vmulq_f32(y, x);
    y = vmulq_f32(y, z);
    y = vaddq_f32(y, vmulq_f32(e, splat(kLn2Lo)));
    y = vsubq_f32(y, vmulq_f32(z, splat(0.5f)));
    x = vaddq_f32(x, y);
    x = vaddq_f32(x, vmulq_f32(e, splat(kLn2Hi)));
    return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(x), vmvnq_u32(valid)));
}

// e^x for x clamped to +-88.3762626647949.
static inline v4sf exp_ps(v4sf x)
{
    using namespace KyrMathfun;
    const v4sf one = splat(1.0f);
    x = vminq_f32(x, splat(kExpHi));
    x = vmaxq_f32(x, splat(kExpLo));

    // n = floor(x / ln 2 + 0.5): truncate, then step down where truncation rounded up.
    v4sf fx = mulAdd(x, splat(kLog2e), splat(0.5f));
    const v4sf tmp = vcvtq_f32_s32(vcvtq_s32_f32(fx));
    fx = vsubq_f32(tmp, andMask(one, vcgtq_f32(tmp, fx)));

    x = vsubq_f32(x, vmulq_f32(fx, splat(kLn2Hi)));
    x = vsubq_f32(x, vmulq_f32(fx, splat(kLn2Lo)));
    const v4sf z = vmulq_f32(x, x);
    v4sf y = splat(kExpP0);
    y = mulAdd(y, x, splat(kExpP1));
    y = mulAdd(y, x, splat(kExpP2));
    y = mulAdd(y, x, splat(kExpP3));
    y = mulAdd(y, x, splat(kExpP4));
    y = mulAdd(y, x, splat(kExpP5));
    y = vmulq_f32(y, z);
    y = vaddq_f32(y, x);
    y = vaddq_f32(y, one);

    // 2^n built in the exponent field.
    v4si n = vcvtq_s32_f32(fx);
    n = vaddq_s32(n, vdupq_n_s32(0x7f));
    n = vshlq_n_s32(n, 23);
    return vmulq_f32(y, vreinterpretq_f32_s32(n));
}

// Sine and cosine of x at once.
static inline void sincos_ps(v4sf x, v4sf* ysin, v4sf* ycos)
{
    using namespace KyrMathfun;
    const v4su signMask = vdupq_n_u32(0x80000000u);
    v4su signSin = vandq_u32(vreinterpretq_u32_f32(x), signMask);
    x = vabsq_f32(x);

    // Octant j, rounded up to even; its bits choose the polynomial and the signs.
    v4sf y = vmulq_f32(x, splat(kFourOverPi));
    v4su j = vcvtq_u32_f32(y);
    j = vaddq_u32(j, vdupq_n_u32(1));
    j = vandq_u32(j, vdupq_n_u32(~1u));
    y = vcvtq_f32_u32(j);

    const v4su swapSin = vshlq_n_u32(vandq_u32(j, vdupq_n_u32(4)), 29);
    const v4su polyMask = vceqq_u32(vandq_u32(j, vdupq_n_u32(2)), vdupq_n_u32(0));
    const v4su jm2 = vsubq_u32(j, vdupq_n_u32(2));
    const v4su signCos = vshlq_n_u32(vbicq_u32(vdupq_n_u32(4), jm2), 29);
    signSin = veorq_u32(signSin, swapSin);

    // x - j * pi/4 in three parts.
    x = vsubq_f32(x, vmulq_f32(y, splat(kPiOver4Hi)));
    x = vsubq_f32(x, vmulq_f32(y, splat(kPiOver4Mid)));
    x = vsubq_f32(x, vmulq_f32(y, splat(kPiOver4Lo)));
    const v4sf z = vmulq_f32(x, x);

    v4sf c = splat(kCosP0);
    c = mulAdd(c, z, splat(kCosP1));
    c = mulAdd(c, z, splat(kCosP2));
    c = vmulq_f32(c, z);
    c = vmulq_f32(c, z);
    c = vsubq_f32(c, vmulq_f32(z, splat(0.5f)));
    c = vaddq_f32(c, splat(1.0f));

    v4sf s = splat(kSinP0);
    s = mulAdd(s, z, splat(kSinP1));
    s = mulAdd(s, z, splat(kSinP2));
    s = vmulq_f32(s, z);
    s = vmulq_f32(s, x);
    s = vaddq_f32(s, x);

    const v4sf sinPart = vbslq_f32(polyMask, s, c);
    const v4sf cosPart = vbslq_f32(polyMask, c, s);
    *ysin = vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(sinPart), signSin));
    *ycos = vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(cosPart), signCos));
}

static inline v4sf sin_ps(v4sf x)
{
    return KyrMathfun::sinFromSinCos(x, sincos_ps);
}
static inline v4sf cos_ps(v4sf x)
{
    return KyrMathfun::cosFromSinCos(x, sincos_ps);
}
} // namespace KyrMathfunNEON

#endif
