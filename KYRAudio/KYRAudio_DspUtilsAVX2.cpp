// The block kernels once more, compiled for AVX2 (see KYRAudio_DspUtils.cpp), in builds that carry
// the second code path. The four-lane layer's namespace is renamed in this copy so that nothing
// compiled here can stand in for the SSE copy's code at link time.
#if defined(KYR_SIMD_DISPATCH)
#define KYR_DSP_AVX2_COPY 1
#define KyrMathfunSSE KyrMathfunSSEAvx2
#include "KYRAudio_DspUtils.cpp"
#endif
