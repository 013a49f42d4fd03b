// The engine's FFT holder: one pffft setup and its size, with thin inline wrappers for the
// transforms and the frequency-domain multiply-accumulate that the convolution code uses.
// Transforms are not scaled (a forward and inverse pair of size N multiplies by N). Every call
// takes a caller-owned, 16-byte aligned work buffer of N floats (2N for complex setups), so no
// transform ever puts its scratch on the stack. Every setup of the engine is made through
// newFftSetup, which keeps pffft from meeting a failed allocation.
#ifndef KYRAUDIO_PFFFT_H
#define KYRAUDIO_PFFFT_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <pffft.h>

#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
// A pffft setup of n points, or null when pffft refuses the size or the memory is not there.
// pffft_new_setup writes through its two allocations (its record, then a table of 4 bytes per
// point of a real setup, 8 of a complex one, plus alignment slack) without testing them, so one
// block that holds both is allocated first and given straight back: pffft's requests then meet
// memory the process already has, and when the block cannot be had no setup is attempted.
inline PFFFT_Setup* newFftSetup(int n, pffft_transform_t type)
{
    const size_t slack = 1024; // record, alignment and allocator headers
    const size_t perPoint = type == PFFFT_REAL ? 4 : 8;
    if (n <= 0 || static_cast<size_t>(n) > (SIZE_MAX - slack) / perPoint) return nullptr;
    void* room = malloc(perPoint * static_cast<size_t>(n) + slack);
    if (room == nullptr) return nullptr;
    free(room);
    return pffft_new_setup(n, type);
}

class PFFFT
{
public:
    PFFFT() = default;
    // Creates a setup of n points; valid() tells whether pffft accepted the size.
    explicit PFFFT(int n, pffft_transform_t type = PFFFT_REAL) { create(n, type); }
    ~PFFFT() { destroy(); }
    PFFFT(const PFFFT&) = delete;
    PFFFT& operator=(const PFFFT&) = delete;

    // Replaces the setup by one of n points; false (and no setup) when pffft refuses the size.
    bool create(int n, pffft_transform_t type = PFFFT_REAL)
    {
        destroy();
        mSetup = newFftSetup(n, type);
        N = mSetup ? n : 0;
        return mSetup != nullptr;
    }
    void destroy()
    {
        if (mSetup) pffft_destroy_setup(mSetup);
        mSetup = nullptr;
        N = 0;
    }
    bool valid() const { return mSetup != nullptr; }

    // Unordered transforms (pffft's internal layout), for convolution. in and out may alias.
    void processForward(const float* in, float* out, float* work) const
    {
        pffft_transform(mSetup, in, out, work, PFFFT_FORWARD);
    }
    void processBackward(const float* in, float* out, float* work) const
    {
        pffft_transform(mSetup, in, out, work, PFFFT_BACKWARD);
    }

    // Ordered forward transform: interleaved complex bins (for real setups bin 0 holds {DC, Nyquist}).
    void processForwardOrdered(const float* in, float* out, float* work) const
    {
        pffft_transform_ordered(mSetup, in, out, work, PFFFT_FORWARD);
    }

    // ab = a * b for two unordered spectra of a real setup (N floats each).
    void convolveFrequencyDomain(const complex* a, const complex* b, complex* ab) const
    {
        memset(ab, 0, static_cast<size_t>(N) * sizeof(float));
        convolveFrequencyDomainAccumulate(a, b, ab);
    }
    // ab += a * b for two unordered spectra of a real setup.
    void convolveFrequencyDomainAccumulate(const complex* a, const complex* b, complex* ab) const
    {
        pffft_zconvolve_accumulate(mSetup, reinterpret_cast<const float*>(a),
                                   reinterpret_cast<const float*>(b), reinterpret_cast<float*>(ab), 1.0f);
    }

    PFFFT_Setup* mSetup = nullptr;
    int N = 0; // points of the setup (complex points for a complex setup)
};
} // namespace KyrHQ

#endif
