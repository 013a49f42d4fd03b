// Code paths of the build's hot kernels and FFT. The x86-64 SSE build carries two: its SSE code, and
// the same code compiled for AVX2 (x86-64-v3 encoding, without fused multiply-add, so both paths
// give the same bits). The path is chosen once at start-up from the processor's features; builds
// with one path (portable, NEON) always run their baseline.
#ifndef KYRAUDIO_SIMDDISPATCH_H
#define KYRAUDIO_SIMDDISPATCH_H

#include <stdint.h>

namespace KyrHQ
{
namespace Simd
{
enum class Path
{
    Baseline, // the build's own instruction set (SSE on x86-64)
    AVX2,
};

// The x86 processor's feature words that decide the path, as cpuid and xgetbv report them.
struct FeatureWords
{
    uint32_t maxLeaf;         // cpuid leaf 0, eax: the highest basic leaf
    uint32_t leaf1Ecx;        // cpuid leaf 1, ecx: MOVBE, OSXSAVE, AVX, F16C
    uint32_t leaf7Ebx;        // cpuid leaf 7 subleaf 0, ebx: BMI1, AVX2, BMI2
    uint32_t maxExtendedLeaf; // cpuid leaf 0x80000000, eax: the highest extended leaf
    uint32_t extLeaf1Ecx;     // cpuid leaf 0x80000001, ecx: LZCNT
    uint32_t xcr0;            // xgetbv 0, low word: the register state the system saves (0 without OSXSAVE)
};

// The path a processor with these words runs in a build that carries both paths: AVX2 when it
// has every x86-64-v3 feature the AVX2 code may use (fused multiply-add aside) and the system
// saves the SSE and AVX register state, else the baseline. Reads nothing but its argument.
Path chooseCodePath(const FeatureWords& words);

// Whether this build carries the AVX2 path and the processor (and operating system) can run it:
// chooseCodePath of this processor's words.
bool avx2Available();

// The path in use.
Path currentPath();

// Switches the whole process to a path; false, changing nothing, when it is not available. For
// comparing the paths in tests and benchmarks: call it while nothing is being processed.
bool selectPath(Path path);
} // namespace Simd
} // namespace KyrHQ

#endif
