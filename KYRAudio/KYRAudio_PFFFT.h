// The engine's FFT holder: one pffft setup and its size, with thin inline wrappers for the
// transforms and the frequency-domain multiply-accumulate that the convolution code uses.
// Transforms are not scaled (a forward and inverse pair of size N multiplies by N). Every call
// takes a caller-owned, 16-byte aligned work buffer of N floats (2N for complex setups), so no
// transform ever puts its scratch on the stack.
#ifndef KYRAUDIO_PFFFT_H
#define KYRAUDIO_PFFFT_H

#include <string.h>

#include <pffft.h>

#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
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
        mSetup = n > 0 ? pffft_new_setup(n, type) : nullptr;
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
