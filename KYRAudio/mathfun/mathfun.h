// Selects the four-lane math of the build's instruction set (SSE, NEON or portable) and makes
// v4sf, log_ps, exp_ps, sin_ps, cos_ps and sincos_ps visible under their plain names, together
// with load_ps/store_ps for moving four aligned floats in and out.
#ifndef KYRAUDIO_MATHFUN_H
#define KYRAUDIO_MATHFUN_H

#if defined(KYR_SIMD_SSE)
#include "sse_mathfun.h"
#define KYR_MATHFUN_NAMESPACE KyrMathfunSSE
#elif defined(KYR_SIMD_NEON)
#include "neon_mathfun.h"
#define KYR_MATHFUN_NAMESPACE KyrMathfunNEON
#else
#include "portable_mathfun.h"
#define KYR_MATHFUN_NAMESPACE KyrMathfunPortable
#endif

using KYR_MATHFUN_NAMESPACE::cos_ps;
using KYR_MATHFUN_NAMESPACE::exp_ps;
using KYR_MATHFUN_NAMESPACE::load_ps;
using KYR_MATHFUN_NAMESPACE::log_ps;
using KYR_MATHFUN_NAMESPACE::sin_ps;
using KYR_MATHFUN_NAMESPACE::sincos_ps;
using KYR_MATHFUN_NAMESPACE::store_ps;
using KYR_MATHFUN_NAMESPACE::v4sf;

#endif
