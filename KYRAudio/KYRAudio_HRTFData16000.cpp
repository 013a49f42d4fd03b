// Placeholder built-in 16000 Hz data set: the grid and shapes only, silent responses. Replaced by the
// tables generated from measurements.
#include "KYRAudio_HRTFBuiltinData.h"

namespace DataSet16000
{
namespace HRTFData
{
const int AZIMUTH_COUNTS[19] = {1, 8, 14, 19, 25, 29, 33, 35, 37, 37, 37, 35, 33, 29, 25, 19, 14, 8, 1};
const float data[439 * 2 * 42] = {};
const int delay[439 * 2] = {};
const float shData[2 * 81 * 85] = {};
const float shMagData[2 * 81 * 256] = {};
} // namespace HRTFData
} // namespace DataSet16000
