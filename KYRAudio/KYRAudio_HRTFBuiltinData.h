// The two built-in HRTF data sets compiled into the library (48000 Hz and 16000 Hz), on one grid
// of 19 elevation rings and 439 directions; layouts as in the data set file format.
#ifndef KYRAUDIO_HRTFBUILTINDATA_H
#define KYRAUDIO_HRTFBUILTINDATA_H

namespace DataSet48000
{
namespace HRTFData
{
extern const int AZIMUTH_COUNTS[19];
extern const float data[439 * 2 * 128];
extern const int delay[439 * 2];
extern const float shData[2 * 81 * 256];
extern const float shMagData[2 * 81 * 256];
} // namespace HRTFData
} // namespace DataSet48000

namespace DataSet16000
{
namespace HRTFData
{
extern const int AZIMUTH_COUNTS[19];
extern const float data[439 * 2 * 42];
extern const int delay[439 * 2];
// 85 taps per block, the last one zero: the same block layout a 16000 Hz data set file carries.
extern const float shData[2 * 81 * 85];
extern const float shMagData[2 * 81 * 256];
} // namespace HRTFData
} // namespace DataSet16000

#endif
