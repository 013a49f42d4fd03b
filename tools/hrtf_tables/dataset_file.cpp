/*
 * Describes a built set by its sample rate and the fixed grid limits, borrowing its arrays without
 * copying samples.
 */
#include "dataset_file.h"

#include <cstring>

namespace hrtf_tables
{

HRTFDataSet makeDataSet(const BuiltSet& set)
{
    HRTFDataSet d;
    // Any field not assigned below stays zero.
    std::memset(&d, 0, sizeof(d));
    d.Header.SampleRate = static_cast<uint32_t>(set.sampleRate);
    d.Header.AmbisonicOrder = kShOrder;
    d.Header.SpectrumSHOrder = kShOrder;
    d.Header.SpectrumLength = kSpectrumLength;
    d.Header.ElevationMinimum = -90.0f;
    d.Header.ElevationMaximum = 90.0f;
    d.Header.AzimuthMinimum = 0.0f;
    // Half a circle suffices: the other side is its mirror image, ears exchanged.
    d.Header.AzimuthMaximum = 180.0f;
    // 19 rings over 180 degrees give 10-degree steps.
    d.Header.ElevationCount = kRingCount;
    d.AzimuthCounts = set.azimuthCounts.data();
    d.HRTFData = set.data.data();
    d.Delays = set.delay.data();
    d.HRTFSphericalHarmonicData = set.shData.data();
    d.HRTFSphericalHarmonicMagnitudeData = set.shMagData.data();
    return d;
}

} // namespace hrtf_tables
