// Four-lane single-precision logarithm, exponential, sine and cosine for SSE2: the Cephes
// approximations of logf, expf, sinf and cosf evaluated on four floats at once, with the loads,
// stores and lane arithmetic of the engine's kernels (rounding rule in mathfun_constants.h).
#ifndef KYRAUDIO_SSE_MATHFUN_H
#define KYRAUDIO_SSE_MATHFUN_H

#include <emmintrin.h>

#include "mathfun_constants.h"

namespace KyrMathfunSSE
{
typedef __m128 v4sf;

static inline v4sf splat(float f)
{
    return _mm_set1_ps(f);
}
// Four floats from and to 16-byte aligned memory.
static inline v4sf load_ps(const float* p)
{
    return _mm_load_ps(p);
}
static inline void store_ps(float* p, v4sf v)
{
    _mm_store_ps(p, v);
}
// Four floats from and to memory of any alignment.
static inline v4sf loadu_ps(const float* p)
{
    return _mm_loadu_ps(p);
}
static inline void storeu_ps(float* p, v4sf v)
{
    _mm_storeu_ps(p, v);
}
static inline v4sf add_ps(v4sf a, v4sf b)
{
    return _mm_add_ps(a, b);
}
static inline v4sf sub_ps(v4sf a, v4sf b)
{
    return _mm_sub_ps(a, b);
}
static inline v4sf mul_ps(v4sf a, v4sf b)
{
    return _mm_mul_ps(a, b);
}
// |a|: the sign bit cleared, every other bit kept.
static inline v4sf abs_ps(v4sf a)
{
    return _mm_andnot_ps(_mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u))), a);
}
// a > b ? a : b per lane, so a NaN in a gives b.
static inline v4sf max_ps(v4sf a, v4sf b)
{
    return _mm_max_ps(a, b);
}
// The largest lane, compared as max_ps does.
static inline float hmax_ps(v4sf v)
{
    const v4sf m = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1))));
}
// Interleaves a and b: lo = a0 b0 a1 b1, hi = a2 b2 a3 b3. Lanes move with their bits intact.
static inline void zip_ps(v4sf a, v4sf b, v4sf* lo, v4sf* hi)
{
    *lo = _mm_unpacklo_ps(a, b);
    *hi = _mm_unpackhi_ps(a, b);
}
// Splits x y into even = x0 x2 y0 y2 and odd = x1 x3 y1 y3.
static inline void unzip_ps(v4sf x, v4sf y, v4sf* even, v4sf* odd)
{
    *even = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));
    *odd = _mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1));
}

// Natural logarithm; a lane that is not above 0 (or is NaN) gives NaN.
static inline v4sf log_ps(v4sf x)
{
    using namespace KyrMathfun;
    const v4sf one = splat(1.0f);
    const v4sf valid = _mm_cmpgt_ps(x, _mm_setzero_ps()); // all ones where x > 0, none for NaN
    x = _mm_max_ps(x, _mm_setzero_ps());

    // Split x = m * 2^e with m in [0.5, 1).
    __m128i bits = _mm_srli_epi32(_mm_castps_si128(x), 23);
    x = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(~0x7f800000)));
    x = _mm_or_ps(x, splat(0.5f));
    bits = _mm_sub_epi32(bits, _mm_set1_epi32(0x7f));
    v4sf e = _mm_add_ps(_mm_cvtepi32_ps(bits), one);

    // m below sqrt(1/2): use 2m - 1 and lower the exponent, else m - 1.
    const v4sf small = _mm_cmplt_ps(x, splat(kSqrtHalf));
    const v4sf doubled = _mm_and_ps(x, small);
    x = _mm_sub_ps(x, one);
    e = _mm_sub_ps(e, _mm_and_ps(one, small));
    x = _mm_add_ps(x, doubled);

    const v4sf z = _mm_mul_ps(x, x);
    v4sf y = splat(kLogP0);
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP1));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP2));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP3));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP4));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP5));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP6));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP7));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kLogP8));
    y = _mm_mul_ps(y, x);
    y = _mm_mul_ps(y, z);
    y = _mm_add_ps(y, _mm_mul_ps(e, splat(kLn2Lo)));
    y = _mm_sub_ps(y, _mm_mul_ps(z, splat(0.5f)));
    x = _mm_add_ps(x, y);
    x = _mm_add_ps(x, _mm_mul_ps(e, splat(kLn2Hi)));
    return _mm_or_ps(x, _mm_xor_ps(valid, _mm_castsi128_ps(_mm_set1_epi32(-1))));
}

// e^x for x clamped to +-88.3762626647949.
static inline v4sf exp_ps(v4sf x)
{
    using namespace KyrMathfun;
    const v4sf one = splat(1.0f);
    x = _mm_min_ps(x, splat(kExpHi));
    x = _mm_max_ps(x, splat(kExpLo));

    // n = floor(x / ln 2 + 0.5): truncate, then step down where truncation rounded up.
    v4sf fx = _mm_add_ps(_mm_mul_ps(x, splat(kLog2e)), splat(0.5f));
    v4sf tmp = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
    const v4sf above = _mm_and_ps(_mm_cmpgt_ps(tmp, fx), one);
    fx = _mm_sub_ps(tmp, above);

    x = _mm_sub_ps(x, _mm_mul_ps(fx, splat(kLn2Hi)));
    x = _mm_sub_ps(x, _mm_mul_ps(fx, splat(kLn2Lo)));
    const v4sf z = _mm_mul_ps(x, x);
    v4sf y = splat(kExpP0);
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kExpP1));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kExpP2));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kExpP3));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kExpP4));
    y = _mm_add_ps(_mm_mul_ps(y, x), splat(kExpP5));
    y = _mm_mul_ps(y, z);
    y = _mm_add_ps(y, x);
    y = _mm_add_ps(y, one);

    // 2^n built in the exponent field.
    __m128i n = _mm_cvttps_epi32(fx);
    n = _mm_add_epi32(n, _mm_set1_epi32(0x7f));
    n = _mm_slli_epi32(n, 23);
    return _mm_mul_ps(y, _mm_castsi128_ps(n));
}

// Sine and cosine of x at once.
static inline void sincos_ps(v4sf x, v4sf* ysin, v4sf* ycos)
{
    using namespace KyrMathfun;
    const v4sf signMask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    v4sf signSin = _mm_and_ps(x, signMask);
    x = _mm_andnot_ps(signMask, x);

    // Octant j, rounded up to even; its bits choose the polynomial and the signs.
    v4sf y = _mm_mul_ps(x, splat(kFourOverPi));
    __m128i j = _mm_cvttps_epi32(y);
    j = _mm_add_epi32(j, _mm_set1_epi32(1));
    j = _mm_and_si128(j, _mm_set1_epi32(~1));
    y = _mm_cvtepi32_ps(j);

    const __m128i swapSin = _mm_slli_epi32(_mm_and_si128(j, _mm_set1_epi32(4)), 29);
    const v4sf polyMask =
        _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(j, _mm_set1_epi32(2)), _mm_setzero_si128()));
    const __m128i jm2 = _mm_sub_epi32(j, _mm_set1_epi32(2));
    const v4sf signCos = _mm_castsi128_ps(_mm_slli_epi32(_mm_andnot_si128(jm2, _mm_set1_epi32(4)), 29));
    signSin = _mm_xor_ps(signSin, _mm_castsi128_ps(swapSin));

    // x - j * pi/4 in three parts.
    x = _mm_sub_ps(x, _mm_mul_ps(y, splat(kPiOver4Hi)));
    x = _mm_sub_ps(x, _mm_mul_ps(y, splat(kPiOver4Mid)));
    x = _mm_sub_ps(x, _mm_mul_ps(y, splat(kPiOver4Lo)));
    const v4sf z = _mm_mul_ps(x, x);

    v4sf c = splat(kCosP0);
    c = _mm_add_ps(_mm_mul_ps(c, z), splat(kCosP1));
    c = _mm_add_ps(_mm_mul_ps(c, z), splat(kCosP2));
    c = _mm_mul_ps(c, z);
    c = _mm_mul_ps(c, z);
    c = _mm_sub_ps(c, _mm_mul_ps(z, splat(0.5f)));
    c = _mm_add_ps(c, splat(1.0f));

    v4sf s = splat(kSinP0);
    s = _mm_add_ps(_mm_mul_ps(s, z), splat(kSinP1));
    s = _mm_add_ps(_mm_mul_ps(s, z), splat(kSinP2));
    s = _mm_mul_ps(s, z);
    s = _mm_mul_ps(s, x);
    s = _mm_add_ps(s, x);

    const v4sf sinPart = _mm_or_ps(_mm_and_ps(polyMask, s), _mm_andnot_ps(polyMask, c));
    const v4sf cosPart = _mm_or_ps(_mm_and_ps(polyMask, c), _mm_andnot_ps(polyMask, s));
    *ysin = _mm_xor_ps(sinPart, signSin);
    *ycos = _mm_xor_ps(cosPart, signCos);
}

static inline v4sf sin_ps(v4sf x)
{
    return KyrMathfun::sinFromSinCos(x, sincos_ps);
}
static inline v4sf cos_ps(v4sf x)
{
    return KyrMathfun::cosFromSinCos(x, sincos_ps);
}
} // namespace KyrMathfunSSE

#endif
