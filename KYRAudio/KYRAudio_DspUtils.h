// Block kernels of the engine: interleaving of 32-bit items, adding, mixing with a gain, scaling,
// gain ramps, peak level and energy of a block. Stateless free functions that allocate nothing and
// take no lock; the SSE and NEON builds vectorise them (aligned and unaligned variants, scalar tail),
// the portable build runs plain loops, and all give the element-wise results documented below.
#ifndef KYRAUDIO_DSPUTILS_H
#define KYRAUDIO_DSPUTILS_H

#include <stddef.h>

namespace KyrHQ
{
namespace Dsp
{
// Counts are the machine's unsigned word: unsigned int on 32-bit ARM, unsigned long on x86-64.

// pout[2i] = pin0[i], pout[2i+1] = pin1[i]; items are copied bit for bit.
void interleave2x32(const void* pin0, const void* pin1, void* pout, size_t num32bitItems);
// pout0[i] = pin[2i], pout1[i] = pin[2i+1].
void deinterleave2x32(const void* pin, void* pout0, void* pout1, size_t num32bitItems);
// pout[4i+k] = pink[i], k = 0..3.
void interleave4x32(const void* pin0, const void* pin1, const void* pin2, const void* pin3, void* pout,
                    size_t num32bitItems);
// poutk[i] = pin[4i+k], k = 0..3.
void deinterleave4x32(const void* pin, void* pout0, void* pout1, void* pout2, void* pout3,
                      size_t num32bitItems);

// The arithmetic kernels accept an output that is the same array as an input (not a partial overlap).

// pout[i] += pin[i].
void accumulateSignals(const float* pin, float* pout, size_t nsamps);
// pout[i] = pin0[i] + pin1[i].
void addSignals(const float* pin0, const float* pin1, float* pout, size_t nsamps);
// pout[i] += pin[i] * gain (product rounded before the add); gain 0 touches nothing.
void mixMono(const float* pin, float* pout, size_t nsamps, float gain);
// pout[i] = pin[i] * gain, also for gain 0.
void ampMono(const float* pin, float* pout, size_t nsamps, float gain);
// pout[i] = pin[i] * (gainStart + i * gainSlope); returns the gain of the sample after the last.
float rampMono(const float* pin, float* pout, size_t nsamps, float gainStart, float gainSlope);
// Largest |pin[i]|, 0 for an empty block.
float getPeakLevelMono(const float* pin, size_t nsamps);
// Sum of pin[i]^2 accumulated in index order, 0 for an empty block.
float getMagnitudeSquaredMono(const float* pin, size_t nsamps);

// Debugging hook; does nothing.
void breakIfSignal(const float* pin, float threshold, size_t nsamps);

// Switches the kernels to their AVX2 copy or back, in builds that carry one (otherwise does nothing);
// called by the code-path choice (KYRAudio_SimdDispatch), never on the audio path.
void useAvx2Kernels(bool avx2);

// Per-process and per-block hooks of the kernel set; they do nothing beyond resetting saved words.
void initOnce();
void preProcess();
void postProcess();
void exitOnce();

// pout[i] = ((pin0[i] * gains[0] + pin1[i] * gains[1]) + pin2[i] * gains[2]) + pin3[i] * gains[3],
// each product rounded before its add; pout may be one of the inputs.
void weightedSum4(const float* pin0, const float* pin1, const float* pin2, const float* pin3,
                  const float* gains, float* pout, size_t nsamps);
} // namespace Dsp
} // namespace KyrHQ

#endif
