// Direct path and near field: the HRIR pair of one direction for the impulse-response rebuild of
// an HRTF effect, with the near-field model of a close source (the direction seen from each ear,
// a level difference between the ears and a head-shadow low-pass on the far ear), and the room
// tests the rebuild needs. The rebuild itself is HRTFEffect::refreshDirectAndEarlyReflections.
// Where the simple path's blend is linear in the stored responses (ChooseNearest, Blend and
// BlendMinDelay for a point source outside the near field, at the set's own rate) it adds the
// set's precomputed spectra (KYRAudio_HRTFSpectra) and posts the pair as spectra, so that neither
// the rebuild nor the filter transforms it; every other case looks the response up as taps.
#ifndef KYRAUDIO_DIRECTPATH_H
#define KYRAUDIO_DIRECTPATH_H

#include "Extras/KYR_Math.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_ReflectionConfig.h"

namespace KyrHQ
{
struct HRTFContext;

// Writes a 128-tap left/right response into ir[0] and ir[1] for one direction (degrees, listener
// frame) at the system rate and sets config.NFstates.ILDs, the per-ear gains the caller applies.
// *outsideness receives 1, or the volumetric value for a source with a radius. level is the
// reflection order (0 for the direct sound); the near field shapes only the direct sound.
void getHRTFInternal(const HRTFDataSet& data, float azimuth, float elevation, float distance,
                     InterpolationMethod method, ReflectionConfig& config, float* outsideness,
                     VolumetricScratch* fftSetup, float* coefs, float** ir, int level);

// |pos| within half the room dimensions on every axis, bounds included.
bool isListenerInsideRoom(const KYR::Vector3<float>& pos, const float* dims);

// Whether the box room is centred on the listener with its walls along the world axes.
bool isRoomCentredOnListener(const HRTFContext& context);
} // namespace KyrHQ

#endif
