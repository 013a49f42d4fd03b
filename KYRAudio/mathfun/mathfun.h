// Selects the four-lane layer of the build's instruction set (SSE, NEON or portable) and makes
// it visible under plain names: v4sf; log_ps, exp_ps, sin_ps, cos_ps and sincos_ps; aligned and
// unaligned loads and stores (load_ps, store_ps, loadu_ps, storeu_ps), splat, add_ps, sub_ps,
// mul_ps, abs_ps, max_ps, the horizontal hmax_ps, and zip_ps/unzip_ps for interleaving.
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

using KYR_MATHFUN_NAMESPACE::abs_ps;
using KYR_MATHFUN_NAMESPACE::add_ps;
using KYR_MATHFUN_NAMESPACE::cos_ps;
using KYR_MATHFUN_NAMESPACE::exp_ps;
using KYR_MATHFUN_NAMESPACE::hmax_ps;
using KYR_MATHFUN_NAMESPACE::load_ps;
using KYR_MATHFUN_NAMESPACE::loadu_ps;
using KYR_MATHFUN_NAMESPACE::log_ps;
using KYR_MATHFUN_NAMESPACE::max_ps;
using KYR_MATHFUN_NAMESPACE::mul_ps;
using KYR_MATHFUN_NAMESPACE::sin_ps;
using KYR_MATHFUN_NAMESPACE::sincos_ps;
using KYR_MATHFUN_NAMESPACE::splat;
using KYR_MATHFUN_NAMESPACE::store_ps;
using KYR_MATHFUN_NAMESPACE::storeu_ps;
using KYR_MATHFUN_NAMESPACE::sub_ps;
using KYR_MATHFUN_NAMESPACE::unzip_ps;
using KYR_MATHFUN_NAMESPACE::v4sf;
using KYR_MATHFUN_NAMESPACE::zip_ps;

#endif
