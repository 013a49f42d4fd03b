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
// Feature bits of the x86-64-v3 level the AVX2 path is compiled for.
const uint32_t kMovbe = 1u << 22, kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29; // leaf 1, ecx
const uint32_t kBmi1 = 1u << 3, kAvx2 = 1u << 5, kBmi2 = 1u << 8;                         // leaf 7, ebx
const uint32_t kLzcnt = 1u << 5;                                                          // 0x80000001, ecx
const uint32_t kSseAndAvxState = 6u;                                                      // xcr0

bool hasAll(uint32_t word, uint32_t bits)
{
    return (word & bits) == bits;
}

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

FeatureWords readFeatureWords()
{
    FeatureWords w = {};
    unsigned a, b, c, d;
    w.maxLeaf = __get_cpuid_max(0, nullptr);
    if (w.maxLeaf >= 1)
    {
        __cpuid(1, a, b, c, d);
        w.leaf1Ecx = c;
    }
    if (w.maxLeaf >= 7)
    {
        __cpuid_count(7, 0, a, b, c, d);
        w.leaf7Ebx = b;
    }
    w.maxExtendedLeaf = __get_cpuid_max(0x80000000u, nullptr);
    if (w.maxExtendedLeaf >= 0x80000001u)
    {
        __cpuid(0x80000001u, a, b, c, d);
        w.extLeaf1Ecx = c;
    }
    // xgetbv faults unless the system has enabled it (OSXSAVE).
    if (w.leaf1Ecx & kOsxsave)
    {
        uint32_t xcr0lo, xcr0hi;
        __asm__("xgetbv" : "=a"(xcr0lo), "=d"(xcr0hi) : "c"(0));
        w.xcr0 = xcr0lo;
    }
    return w;
}

bool detectAvx2()
{
    return chooseCodePath(readFeatureWords()) == Path::AVX2;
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

Path chooseCodePath(const FeatureWords& w)
{
    const bool ok = w.maxLeaf >= 7 && w.maxExtendedLeaf >= 0x80000001u &&
                    hasAll(w.leaf1Ecx, kMovbe | kOsxsave | kAvx | kF16c) && hasAll(w.xcr0, kSseAndAvxState) &&
                    hasAll(w.leaf7Ebx, kBmi1 | kAvx2 | kBmi2) && hasAll(w.extLeaf1Ecx, kLzcnt);
    return ok ? Path::AVX2 : Path::Baseline;
}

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
