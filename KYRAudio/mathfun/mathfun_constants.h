// Constants of the four-lane logarithm, exponential, sine and cosine (Cephes single-precision
// approximations), shared by the SSE, NEON and portable forms so that all three round alike, and
// the pieces the three forms share.
//
// The rounding rule of every four-lane kernel: each product and each sum is rounded on its own,
// never fused into a multiply-add (no FMA or NEON multiply-accumulate instruction, and the build
// compiles with -ffp-contract=off), so the SSE, NEON and portable kernels give the same bits.
#ifndef KYRAUDIO_MATHFUN_CONSTANTS_H
#define KYRAUDIO_MATHFUN_CONSTANTS_H

namespace KyrMathfun
{
// logf
static const float kSqrtHalf = 0.707106781186547524f;
static const float kLogP0 = 7.0376836292e-2f;
static const float kLogP1 = -1.1514610310e-1f;
static const float kLogP2 = 1.1676998740e-1f;
static const float kLogP3 = -1.2420140846e-1f;
static const float kLogP4 = 1.4249322787e-1f;
static const float kLogP5 = -1.6668057665e-1f;
static const float kLogP6 = 2.0000714765e-1f;
static const float kLogP7 = -2.4999993993e-1f;
static const float kLogP8 = 3.3333331174e-1f;
// ln 2 split in two parts (Cody-Waite), used by both the logarithm and the exponential
static const float kLn2Hi = 0.693359375f;
static const float kLn2Lo = -2.12194440e-4f;

// expf
static const float kExpHi = 88.3762626647949f;
static const float kExpLo = -88.3762626647949f;
static const float kLog2e = 1.44269504088896341f;
static const float kExpP0 = 1.9875691500e-4f;
static const float kExpP1 = 1.3981999507e-3f;
static const float kExpP2 = 8.3334519073e-3f;
static const float kExpP3 = 4.1665795894e-2f;
static const float kExpP4 = 1.6666665459e-1f;
static const float kExpP5 = 5.0000001201e-1f;

// sinf, cosf
static const float kFourOverPi = 1.27323954473516f;
static const float kPiOver4Hi = 0.78515625f;
static const float kPiOver4Mid = 2.4187564849853515625e-4f;
static const float kPiOver4Lo = 3.77489497744594108e-8f;
static const float kSinP0 = -1.9515295891e-4f;
static const float kSinP1 = 8.3321608736e-3f;
static const float kSinP2 = -1.6666654611e-1f;
static const float kCosP0 = 2.443315711809948e-5f;
static const float kCosP1 = -1.388731625493765e-3f;
static const float kCosP2 = 4.166664568298827e-2f;

// sin and cos of one form's sincos_ps.
template <typename V> static inline V sinFromSinCos(V x, void (*sincos)(V, V*, V*))
{
    V s, c;
    sincos(x, &s, &c);
    return s;
}
template <typename V> static inline V cosFromSinCos(V x, void (*sincos)(V, V*, V*))
{
    V s, c;
    sincos(x, &s, &c);
    return c;
}
} // namespace KyrMathfun

#endif
