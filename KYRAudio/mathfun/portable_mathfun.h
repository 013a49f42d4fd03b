// Four-lane single-precision logarithm, exponential, sine and cosine in plain C++: the same
// Cephes approximations and the same order of operations as the SSE and NEON forms, one lane at
// a time, for builds without a vector instruction set, with the same loads, stores and lane
// arithmetic as the vector forms (rounding rule in mathfun_constants.h).
#ifndef KYRAUDIO_PORTABLE_MATHFUN_H
#define KYRAUDIO_PORTABLE_MATHFUN_H

#include <stdint.h>
#include <string.h>

#include "mathfun_constants.h"

namespace KyrMathfunPortable
{
struct alignas(16) v4sf
{
    float f[4];
};

// Four floats from and to 16-byte aligned memory.
static inline v4sf load_ps(const float* p)
{
    v4sf v;
    memcpy(v.f, p, sizeof v.f);
    return v;
}

static inline void store_ps(float* p, v4sf v)
{
    memcpy(p, v.f, sizeof v.f);
}
// Four floats from and to memory of any alignment.
static inline v4sf loadu_ps(const float* p)
{
    return load_ps(p);
}
static inline void storeu_ps(float* p, v4sf v)
{
    store_ps(p, v);
}
static inline v4sf splat(float f)
{
    v4sf r;
    for (int i = 0; i < 4; ++i)
        r.f[i] = f;
    return r;
}
template <typename Op> static inline v4sf lanes(v4sf a, v4sf b, Op op)
{
    v4sf r;
    for (int i = 0; i < 4; ++i)
        r.f[i] = op(a.f[i], b.f[i]);
    return r;
}
static inline v4sf add_ps(v4sf a, v4sf b)
{
    return lanes(a, b, [](float x, float y) { return x + y; });
}
static inline v4sf sub_ps(v4sf a, v4sf b)
{
    return lanes(a, b, [](float x, float y) { return x - y; });
}
static inline v4sf mul_ps(v4sf a, v4sf b)
{
    return lanes(a, b, [](float x, float y) { return x * y; });
}
// a > b ? a : b per lane, so a NaN in a gives b.
static inline v4sf max_ps(v4sf a, v4sf b)
{
    return lanes(a, b, [](float x, float y) { return x > y ? x : y; });
}
// The largest lane, compared as max_ps does: lanes 0 and 2, 1 and 3, then the two results.
static inline float hmax_ps(v4sf v)
{
    const float m0 = v.f[0] > v.f[2] ? v.f[0] : v.f[2];
    const float m1 = v.f[1] > v.f[3] ? v.f[1] : v.f[3];
    return m0 > m1 ? m0 : m1;
}
// Interleaves a and b: lo = a0 b0 a1 b1, hi = a2 b2 a3 b3.
static inline void zip_ps(v4sf a, v4sf b, v4sf* lo, v4sf* hi)
{
    *lo = v4sf{{a.f[0], b.f[0], a.f[1], b.f[1]}};
    *hi = v4sf{{a.f[2], b.f[2], a.f[3], b.f[3]}};
}
// Splits x y into even = x0 x2 y0 y2 and odd = x1 x3 y1 y3.
static inline void unzip_ps(v4sf x, v4sf y, v4sf* even, v4sf* odd)
{
    *even = v4sf{{x.f[0], x.f[2], y.f[0], y.f[2]}};
    *odd = v4sf{{x.f[1], x.f[3], y.f[1], y.f[3]}};
}

static inline uint32_t bitsOf(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

static inline float floatOf(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// |a|: the sign bit cleared, every other bit kept.
static inline v4sf abs_ps(v4sf a)
{
    v4sf r;
    for (int i = 0; i < 4; ++i)
        r.f[i] = floatOf(bitsOf(a.f[i]) & 0x7fffffffu);
    return r;
}

// Truncation towards zero; out-of-range and NaN lanes give INT32_MIN, as the SSE conversion does.
static inline int32_t truncToInt(float f)
{
    if (!(f > -2147483648.0f && f < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(f);
}

static inline float logLane(float x)
{
    using namespace KyrMathfun;
    const bool valid = x > 0.0f;
    x = x > 0.0f ? x : 0.0f;

    // Split x = m * 2^e with m in [0.5, 1).
    const int32_t exponent = static_cast<int32_t>(bitsOf(x) >> 23) - 0x7f;
    x = floatOf((bitsOf(x) & ~0x7f800000u) | bitsOf(0.5f));
    float e = static_cast<float>(exponent) + 1.0f;

    // m below sqrt(1/2): use 2m - 1 and lower the exponent, else m - 1.
    const bool small = x < kSqrtHalf;
    const float doubled = small ? x : 0.0f;
    x = x - 1.0f;
    e = e - (small ? 1.0f : 0.0f);
    x = x + doubled;

    const float z = x * x;
    float y = kLogP0;
    y = y * x + kLogP1;
    y = y * x + kLogP2;
    y = y * x + kLogP3;
    y = y * x + kLogP4;
    y = y * x + kLogP5;
    y = y * x + kLogP6;
    y = y * x + kLogP7;
    y = y * x + kLogP8;
    y = y * x;
    y = y * z;
    y = y + e * kLn2Lo;
    y = y - z * 0.5f;
    x = x + y;
    x = x + e * kLn2Hi;
    return valid ? x : floatOf(0xffffffffu);
}

static inline float expLane(float x)
{
    using namespace KyrMathfun;
    x = x < kExpHi ? x : kExpHi;
    x = x > kExpLo ? x : kExpLo;

    // n = floor(x / ln 2 + 0.5): truncate, then step down where truncation rounded up.
    float fx = x * kLog2e + 0.5f;
    const float tmp = static_cast<float>(truncToInt(fx));
    fx = tmp - (tmp > fx ? 1.0f : 0.0f);

    x = x - fx * kLn2Hi;
    x = x - fx * kLn2Lo;
    const float z = x * x;
    float y = kExpP0;
    y = y * x + kExpP1;
    y = y * x + kExpP2;
    y = y * x + kExpP3;
    y = y * x + kExpP4;
    y = y * x + kExpP5;
    y = y * z;
    y = y + x;
    y = y + 1.0f;

    // 2^n built in the exponent field.
    const uint32_t n = static_cast<uint32_t>(truncToInt(fx) + 0x7f) << 23;
    return y * floatOf(n);
}

static inline void sincosLane(float x, float* ysin, float* ycos)
{
    using namespace KyrMathfun;
    uint32_t signSin = bitsOf(x) & 0x80000000u;
    x = floatOf(bitsOf(x) & 0x7fffffffu);

    // Octant j, rounded up to even; its bits choose the polynomial and the signs.
    float y = x * kFourOverPi;
    uint32_t j = static_cast<uint32_t>(truncToInt(y));
    j = (j + 1u) & ~1u;
    y = static_cast<float>(static_cast<int32_t>(j));

    const uint32_t swapSin = (j & 4u) << 29;
    const bool sinPolynomial = (j & 2u) == 0u;
    const uint32_t signCos = (~(j - 2u) & 4u) << 29;
    signSin ^= swapSin;

    // x - j * pi/4 in three parts.
    x = x - y * kPiOver4Hi;
    x = x - y * kPiOver4Mid;
    x = x - y * kPiOver4Lo;
    const float z = x * x;

    float c = kCosP0;
    c = c * z + kCosP1;
    c = c * z + kCosP2;
    c = c * z;
    c = c * z;
    c = c - z * 0.5f;
    c = c + 1.0f;

    float s = kSinP0;
    s = s * z + kSinP1;
    s = s * z + kSinP2;
    s = s * z;
    s = s * x;
    s = s + x;

    const float sinPart = sinPolynomial ? s : c;
    const float cosPart = sinPolynomial ? c : s;
    *ysin = floatOf(bitsOf(sinPart) ^ signSin);
    *ycos = floatOf(bitsOf(cosPart) ^ signCos);
}

// Natural logarithm; a lane that is not above 0 (or is NaN) gives NaN.
static inline v4sf log_ps(v4sf x)
{
    v4sf r;
    for (int i = 0; i < 4; ++i)
        r.f[i] = logLane(x.f[i]);
    return r;
}

// e^x for x clamped to +-88.3762626647949.
static inline v4sf exp_ps(v4sf x)
{
    v4sf r;
    for (int i = 0; i < 4; ++i)
        r.f[i] = expLane(x.f[i]);
    return r;
}

// Sine and cosine of x at once.
static inline void sincos_ps(v4sf x, v4sf* ysin, v4sf* ycos)
{
    for (int i = 0; i < 4; ++i)
        sincosLane(x.f[i], &ysin->f[i], &ycos->f[i]);
}

static inline v4sf sin_ps(v4sf x)
{
    return KyrMathfun::sinFromSinCos(x, sincos_ps);
}
static inline v4sf cos_ps(v4sf x)
{
    return KyrMathfun::cosFromSinCos(x, sincos_ps);
}
} // namespace KyrMathfunPortable

#endif
