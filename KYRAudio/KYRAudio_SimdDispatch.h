// Code paths of the build's hot kernels and FFT. The x86-64 SSE build carries two: its SSE code, and
// the same code compiled for AVX2 (x86-64-v3 encoding, without fused multiply-add, so both paths
// give the same bits). The path is chosen once at start-up from the processor's features; builds
// with one path (portable, NEON) always run their baseline.
#ifndef KYRAUDIO_SIMDDISPATCH_H
#define KYRAUDIO_SIMDDISPATCH_H

namespace KyrHQ
{
namespace Simd
{
enum class Path
{
    Baseline, // the build's own instruction set (SSE on x86-64)
    AVX2,
};

// Whether this build carries the AVX2 path and the processor (and operating system) can run it.
bool avx2Available();

// The path in use.
Path currentPath();

// Switches the whole process to a path; false, changing nothing, when it is not available. For
// comparing the paths in tests and benchmarks: call it while nothing is being processed.
bool selectPath(Path path);
} // namespace Simd
} // namespace KyrHQ

#endif
