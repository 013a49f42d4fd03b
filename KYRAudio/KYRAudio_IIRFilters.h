// First-order recursive filters: IIR1Filter (one channel) and IIR1FilterV4 (four independent lanes
// on frames of four interleaved samples, run as one 4-lane vector in the SSE and NEON builds).
// Coefficients come from a mode and a strength through IIR1Filter::sCalcCoeffsFromMode. Both are
// plain records without constructor; their owner sets every field.
#ifndef KYRAUDIO_IIRFILTERS_H
#define KYRAUDIO_IIRFILTERS_H

#include <stdint.h>

namespace KyrHQ
{
namespace Dsp
{
enum FilterMode
{
    OFF = 0,
    LPF = 1,
    HPF = 2,
    APF = 3,
    COUNT = 4
};

// y[n] = (b1 x[n-1] + b0 x[n]) - a1 y[n-1], every product rounded on its own.
struct IIR1Filter
{
    float b0_;
    float b1_;
    float a1_;
    float x1_;      // previous input
    float y1_;      // previous output
    uint32_t mode_; // a FilterMode
    uint32_t simdPad[2];

    // Coefficients of `mode` at `strength` (clamped to [0, 1]): the low-pass has unit gain at DC, the
    // high-pass unit gain at half the sample rate, the all-pass unit magnitude; OFF and unknown modes
    // pass the signal through.
    static void sCalcCoeffsFromMode(FilterMode mode, float strength, float& a1, float& b0, float& b1);

    // Filters nsamps samples (pin may equal pout). In OFF mode the samples are copied and the state
    // takes the last input, so switching the filter on continues without a step.
    void processBuffer(const float* pin, float* pout, unsigned nsamps);
};

// Four IIR1Filter lanes; lane k of frame i is element 4i + k of the buffers.
struct IIR1FilterV4
{
    alignas(16) float b0_[4];
    alignas(16) float b1_[4];
    alignas(16) float a1_[4];
    alignas(16) float x1_[4];
    alignas(16) float y1_[4];
    alignas(16) uint32_t mode_[4];
    alignas(16) uint32_t simdPad[2][4];

    // Filters nsamps frames (pins may equal pouts); the vector builds process four frames per step,
    // so callers pass a multiple of 4. When every lane is OFF the frames are copied and each lane's
    // state takes its sample of the last frame.
    void processBuffer(const float* pins, float* pouts, unsigned nsamps);
};

static_assert(sizeof(IIR1Filter) == 32, "IIR1Filter is a 32-byte record");
static_assert(sizeof(IIR1FilterV4) == 128, "IIR1FilterV4 is a 128-byte record");
} // namespace Dsp
} // namespace KyrHQ

#endif
