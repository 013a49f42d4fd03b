// The HRIR pair of one direction and distance, the response every rebuild is made of: the data
// set's interpolated pair at the system rate, the near-field model of a close direct sound (the
// direction seen from each ear, a level difference between the ears and a head-shadow low-pass on
// the far ear), or the volumetric synthesis of a source with a radius. It stands below the HRTF
// effect's direct path and the image-source walk, which both build their responses from it.
#ifndef KYRAUDIO_HRIRRESPONSE_H
#define KYRAUDIO_HRIRRESPONSE_H

#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HRTFInterpolation.h"
#include "KYRAudio_ReflectionConfig.h"

namespace KyrHQ
{
class VolumetricScratch;

// Writes a 128-tap left/right response into ir[0] and ir[1] for one direction (degrees, listener
// frame) at the system rate and sets config.NFstates.ILDs, the per-ear gains the caller applies.
// *outsideness receives 1, or the volumetric value for a source with a radius. level is the
// reflection order (0 for the direct sound); the near field shapes only the direct sound.
void getHRTFInternal(const HRTFDataSet& data, float azimuth, float elevation, float distance,
                     InterpolationMethod method, ReflectionConfig& config, float* outsideness,
                     VolumetricScratch* fftSetup, float* coefs, float** ir, int level);
} // namespace KyrHQ

#endif
