#include "KYRAudio_SimdDispatch.h"

#include <atomic>

#if defined(KYR_SIMD_DISPATCH)
#include <cpuid.h>
#include <stdint.h>

#include <pffft.h>

#include "KYRAudio_DspUtils.h"

// The build compiles pffft twice under its own prefixes (kyr_sse_, kyr_avx2_); the names pffft.h
// declares are defined here and run the copy of the chosen path. Setups and aligned blocks always
// come from the SSE copy: both copies share one setup layout and compute the same twiddles, so a
// setup serves either transform.
#define KYR_PFFFT_COPY(prefix)                                                                               \
    PFFFT_Setup* prefix##pffft_new_setup(int, pffft_transform_t);                                            \
    void prefix##pffft_destroy_setup(PFFFT_Setup*);                                                          \
    void prefix##pffft_transform(PFFFT_Setup*, const float*, float*, float*, pffft_direction_t);             \
    void prefix##pffft_transform_ordered(PFFFT_Setup*, const float*, float*, float*, pffft_direction_t);     \
    void prefix##pffft_zreorder(PFFFT_Setup*, const float*, float*, pffft_direction_t);                      \
    void prefix##pffft_zconvolve_accumulate(PFFFT_Setup*, const float*, const float*, float*, float);        \
    void* prefix##pffft_aligned_malloc(size_t);                                                              \
    void prefix##pffft_aligned_free(void*);                                                                  \
    int prefix##pffft_simd_size(void);

extern "C"
{
    KYR_PFFFT_COPY(kyr_sse_)
    KYR_PFFFT_COPY(kyr_avx2_)
}
#endif

namespace KyrHQ
{
namespace Simd
{
namespace
{
#if defined(KYR_SIMD_DISPATCH)
struct FftOps
{
    void (*transform)(PFFFT_Setup*, const float*, float*, float*, pffft_direction_t);
    void (*transformOrdered)(PFFFT_Setup*, const float*, float*, float*, pffft_direction_t);
    void (*zreorder)(PFFFT_Setup*, const float*, float*, pffft_direction_t);
    void (*zconvolveAccumulate)(PFFFT_Setup*, const float*, const float*, float*, float);
};

const FftOps kSseFft = {kyr_sse_pffft_transform, kyr_sse_pffft_transform_ordered, kyr_sse_pffft_zreorder,
                        kyr_sse_pffft_zconvolve_accumulate};
const FftOps kAvx2Fft = {kyr_avx2_pffft_transform, kyr_avx2_pffft_transform_ordered, kyr_avx2_pffft_zreorder,
                         kyr_avx2_pffft_zconvolve_accumulate};

// Written at start-up (and by selectPath while nothing is processed), read on every transform.
std::atomic<const FftOps*> s_Fft{&kSseFft};

// The x86-64-v3 features the AVX2 path may use, fused multiply-add aside (it is compiled out), and
// the operating system's saving of the vector registers.
bool detectAvx2()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29), movbe = c & (1u << 22);
    if (!(osxsave && avx && f16c && movbe)) return false;
    uint32_t xcr0lo, xcr0hi;
    __asm__("xgetbv" : "=a"(xcr0lo), "=d"(xcr0hi) : "c"(0));
    if ((xcr0lo & 6u) != 6u) return false; // SSE and AVX register state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool bmi1 = b & (1u << 3), avx2 = b & (1u << 5), bmi2 = b & (1u << 8);
    if (!(bmi1 && avx2 && bmi2)) return false;
    if (!__get_cpuid(0x80000001u, &a, &b, &c, &d)) return false;
    return (c & (1u << 5)) != 0; // LZCNT
}

bool avx2Cpu()
{
    static const bool has = detectAvx2();
    return has;
}

std::atomic<Path> s_Path{Path::Baseline};

void apply(Path path)
{
    const bool avx2 = path == Path::AVX2;
    s_Fft.store(avx2 ? &kAvx2Fft : &kSseFft, std::memory_order_relaxed);
    Dsp::useAvx2Kernels(avx2);
    s_Path.store(path, std::memory_order_relaxed);
}

// Chooses the path before main runs, ahead of the ordinary static initialisers (so a program's own
// initialiser may still switch it); anything computed earlier ran the SSE path, with the same bits.
__attribute__((constructor(101))) void chooseAtStartUp()
{
    if (avx2Cpu()) apply(Path::AVX2);
}
#endif
} // namespace

bool avx2Available()
{
#if defined(KYR_SIMD_DISPATCH)
    return avx2Cpu();
#else
    return false;
#endif
}

Path currentPath()
{
#if defined(KYR_SIMD_DISPATCH)
    return s_Path.load(std::memory_order_relaxed);
#else
    return Path::Baseline;
#endif
}

bool selectPath(Path path)
{
    if (path == Path::AVX2 && !avx2Available()) return false;
#if defined(KYR_SIMD_DISPATCH)
    apply(path);
#endif
    return true;
}
} // namespace Simd
} // namespace KyrHQ

#if defined(KYR_SIMD_DISPATCH)
using KyrHQ::Simd::s_Fft;

extern "C"
{
    PFFFT_Setup* pffft_new_setup(int N, pffft_transform_t transform)
    {
        return kyr_sse_pffft_new_setup(N, transform);
    }
    void pffft_destroy_setup(PFFFT_Setup* setup)
    {
        kyr_sse_pffft_destroy_setup(setup);
    }
    void pffft_transform(PFFFT_Setup* setup, const float* input, float* output, float* work,
                         pffft_direction_t direction)
    {
        s_Fft.load(std::memory_order_relaxed)->transform(setup, input, output, work, direction);
    }
    void pffft_transform_ordered(PFFFT_Setup* setup, const float* input, float* output, float* work,
                                 pffft_direction_t direction)
    {
        s_Fft.load(std::memory_order_relaxed)->transformOrdered(setup, input, output, work, direction);
    }
    void pffft_zreorder(PFFFT_Setup* setup, const float* input, float* output, pffft_direction_t direction)
    {
        s_Fft.load(std::memory_order_relaxed)->zreorder(setup, input, output, direction);
    }
    void pffft_zconvolve_accumulate(PFFFT_Setup* setup, const float* a, const float* b, float* ab,
                                    float scaling)
    {
        s_Fft.load(std::memory_order_relaxed)->zconvolveAccumulate(setup, a, b, ab, scaling);
    }
    void* pffft_aligned_malloc(size_t bytes)
    {
        return kyr_sse_pffft_aligned_malloc(bytes);
    }
    void pffft_aligned_free(void* p)
    {
        kyr_sse_pffft_aligned_free(p);
    }
    int pffft_simd_size(void)
    {
        return kyr_sse_pffft_simd_size();
    }
}
#endif
