// HRTF data sets: the 120-byte header, the record that points at a set's arrays, and the reader
// and writer of the data set file (little-endian header followed by tagged chunks).
#ifndef KYRAUDIO_HRTFDATASET_H
#define KYRAUDIO_HRTFDATASET_H

#include <stddef.h>
#include <stdint.h>

#include "KYRAudio_Export.h"

// Four-character code: the first character is the most significant byte.
#define KYR_FOURCC(a, b, c, d)                                                                               \
    ((static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) | \
     static_cast<uint32_t>(d))

static const uint32_t HRTF_HEADER_SIZE = 120;
static const uint32_t HRTF_FILE_ID = KYR_FOURCC('K', 'y', 'r', 'H');
static const uint32_t HRTF_CHECK_SUM = 0xCAFEF00Du;
static const uint32_t HRTF_DIMENSIONS_ID = KYR_FOURCC('Z', 'V', 'D', 'm');
static const uint32_t HRTF_IR_ID = KYR_FOURCC('Z', 'V', 'I', 'R');
static const uint32_t HRTF_DELAY_ID = KYR_FOURCC('Z', 'V', 'D', 'L');
static const uint32_t HRTF_SH_ID = KYR_FOURCC('Z', 'V', 'S', 'H');
static const uint32_t HRTF_SH_MAG_ID = KYR_FOURCC('Z', 'V', 'S', 'M');
static const uint32_t HRTF_END_ID = KYR_FOURCC('Z', 'V', 'E', 'D');

static const int HRTF_DEFAULT_SAMPLE_RATE = 48000;
static const int DEFAULT_HRTF_LENGTH = 128;
static const int DEFAULT_SH_HRTF_LENGTH = 256;
static const int STEREO = 2;

enum HRTF_FILE_VERSIONS
{
    HRTF_FILE_VERSION_ORIGINAL = 2,
    HRTF_FILE_VERSION_SPHERICALHARMONICS = 3,
    HRTF_FILE_VERSION_SH_MAG_HRTF = 4
};
static const uint32_t HRTF_FILE_VERSION = HRTF_FILE_VERSION_SH_MAG_HRTF;

struct HRTFDataHeader
{
    uint32_t HeaderSize;      // 120
    uint32_t File_ID;         // "KyrH"
    uint32_t CheckSum;        // fixed marker 0xCAFEF00D
    uint32_t Version;         // 4
    uint32_t SubType;         // reserved
    uint32_t SampleRate;      // Hz, 16000..48000
    uint32_t AmbisonicOrder;  // 1..9, order of both spherical-harmonic chunks
    uint32_t SpectrumSHOrder; // as recorded by the producer; not part of the layout
    uint32_t SpectrumLength;  // bins of each spherical-harmonic magnitude spectrum
    float ElevationMinimum;   // degrees, first ring
    float ElevationMaximum;   // degrees, last ring
    float AzimuthMinimum;     // degrees
    float AzimuthMaximum;     // degrees
    int32_t ElevationCount;   // rings, 1..359
    char Name[64];
};
static_assert(sizeof(HRTFDataHeader) == 120, "the data set header is 120 bytes");

// One data set: the header and read-only pointers to arrays it does not own.
struct HRTFDataSet
{
    HRTFDataHeader Header;
    const int32_t* AzimuthCounts;                    // ElevationCount entries
    const float* HRTFData;                           // direction, ear, tap (N x 2 x L)
    const int32_t* Delays;                           // direction, ear (N x 2), samples
    const float* HRTFSphericalHarmonicData;          // ear, channel, tap (2 x C x Ls)
    const float* HRTFSphericalHarmonicMagnitudeData; // ear, channel, bin (2 x C x SpectrumLength)
};

// (order + 1)^2: the spherical-harmonic channel count of an ambisonic order.
KYRA_API int ambisonicChannelCount(int ambisonicOrder);

// Points *set into a data set image of buffSize bytes (no copy): the image must outlive the set.
// 0 on success, 100 when the image is not a valid data set (*set is then left untouched).
KYRA_API int readHRTFDataSetMemory(const void* buff, size_t buffSize, HRTFDataSet* set);

// Loads a regular data set file; on success the file's buffer lives for the rest of the process.
// 0 on success, 1 when the file cannot be opened or read or the buffer cannot be allocated, 100
// when it is not a valid data set.
KYRA_API int readHRTFDataSet(const char* fileName, HRTFDataSet* set);
// The same, handing the caller the buffer *set points into (allocated with malloc; release it
// with free once no record refers to it). *fileBuffer is written only on success.
int readHRTFDataSetFile(const char* fileName, HRTFDataSet* set, void** fileBuffer);

// Writes *set as a data set file at sampleRate (16000 or 48000), storing the header fields it
// writes into *set. 0 on success, 1 on failure.
KYRA_API int writeHRTFDataSet(const char* fileName, HRTFDataSet* set, int sampleRate);

#endif
