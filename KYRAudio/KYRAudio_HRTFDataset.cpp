// Reader and writer of HRTF data set files. A file image is outside input: the parser checks every
// size against the image before it points a record into it, and reads nothing it has not bounded.
#include "KYRAudio_HRTFDataset.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The file is little-endian and its arrays are used in place.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "data set files are read in place on little-endian hosts");

namespace
{
const int BAD_FILE = 100;
const int IO_FAILURE = 1;

const uint64_t MAXIMUM_DIRECTIONS = 1u << 20;
const uint32_t MAXIMUM_SPECTRUM_LENGTH = 8096;
const uint64_t TAG_SIZE = 4;

// Taps per ear of a direction (HRTF_LENGTH) and of an SH channel (SH_HRTF_LENGTH) at a rate:
// rate / 48000 * default length in single precision, truncated.
uint32_t scaledLength(uint32_t sampleRate, int defaultLength)
{
    return static_cast<uint32_t>(static_cast<float>(sampleRate) /
                                 static_cast<float>(HRTF_DEFAULT_SAMPLE_RATE) *
                                 static_cast<float>(defaultLength));
}

// A spectrum length the spectral code can transform with pffft's complex FFT on every build:
// a multiple of 16 whose remaining factors are 2, 3 and 5, at most 8096.
bool isTransformableSpectrumLength(uint32_t n)
{
    if (n == 0 || n > MAXIMUM_SPECTRUM_LENGTH || n % 16 != 0) return false;
    n /= 16;
    static const uint32_t factors[] = {2, 3, 5};
    for (const uint32_t f : factors)
        while (n % f == 0)
            n /= f;
    return n == 1;
}

int32_t readInt32(const unsigned char* p)
{
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Whether count floats from p are all finite: one infinite or NaN tap would turn every sample
// rendered through the set into NaN.
bool allFinite(const unsigned char* p, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
    {
        float v;
        memcpy(&v, p + 4 * i, sizeof(v));
        if (!isfinite(v)) return false;
    }
    return true;
}

// Writes all of count elements of size bytes; false on any failure.
bool writeAll(FILE* f, const void* data, size_t size, uint64_t count)
{
    if (count == 0) return true;
    if (!data || count > SIZE_MAX / size) return false;
    return fwrite(data, size, static_cast<size_t>(count), f) == static_cast<size_t>(count);
}

bool writeTag(FILE* f, uint32_t tag)
{
    return writeAll(f, &tag, sizeof(tag), 1);
}
} // namespace

int ambisonicChannelCount(int ambisonicOrder)
{
    return (ambisonicOrder + 1) * (ambisonicOrder + 1);
}

int readHRTFDataSetMemory(const void* buff, size_t buffSize, HRTFDataSet* set)
{
    if (!buff || !set || buffSize < HRTF_HEADER_SIZE) return BAD_FILE;
    // The set's arrays point into the image, so it must hold floats and integers where they can
    // be read: an image at an address that is not 4-byte aligned is refused.
    if ((reinterpret_cast<uintptr_t>(buff) & 3u) != 0) return BAD_FILE;
    const unsigned char* image = static_cast<const unsigned char*>(buff);
    const uint64_t imageSize = buffSize;

    HRTFDataHeader header;
    memcpy(&header, image, sizeof(header));
    if (header.File_ID != HRTF_FILE_ID || header.Version != HRTF_FILE_VERSION ||
        header.CheckSum != HRTF_CHECK_SUM || header.HeaderSize != HRTF_HEADER_SIZE)
        return BAD_FILE;
    if (header.AmbisonicOrder - 1u > 8u) return BAD_FILE;
    if (static_cast<uint32_t>(header.ElevationCount) - 1u > 358u) return BAD_FILE;
    if (header.SampleRate - 16000u > 32000u) return BAD_FILE;
    if (!isfinite(header.ElevationMinimum) || !isfinite(header.ElevationMaximum)) return BAD_FILE;
    if (!isTransformableSpectrumLength(header.SpectrumLength)) return BAD_FILE;

    const uint64_t ringCount = static_cast<uint64_t>(header.ElevationCount);
    const uint64_t countsOffset = HRTF_HEADER_SIZE + TAG_SIZE;
    const uint64_t irOffset = countsOffset + 4 * ringCount + TAG_SIZE;
    if (imageSize < irOffset - TAG_SIZE) return BAD_FILE;

    uint64_t directions = 0;
    for (uint64_t r = 0; r < ringCount; ++r)
    {
        const int32_t count = readInt32(image + countsOffset + 4 * r);
        if (count < 1) return BAD_FILE;
        directions += static_cast<uint64_t>(count);
        if (directions >= MAXIMUM_DIRECTIONS) return BAD_FILE;
    }

    const uint64_t L = scaledLength(header.SampleRate, DEFAULT_HRTF_LENGTH);
    const uint64_t Ls = scaledLength(header.SampleRate, DEFAULT_SH_HRTF_LENGTH);
    const uint64_t C = static_cast<uint64_t>(ambisonicChannelCount(static_cast<int>(header.AmbisonicOrder)));
    const uint64_t delayOffset = irOffset + 4 * directions * STEREO * L + TAG_SIZE;
    const uint64_t shOffset = delayOffset + 4 * directions * STEREO + TAG_SIZE;
    const uint64_t magOffset = shOffset + 4 * STEREO * C * Ls + TAG_SIZE;
    const uint64_t endTagOffset = magOffset + 4 * STEREO * C * header.SpectrumLength;
    if (imageSize < endTagOffset + TAG_SIZE) return BAD_FILE;

    for (uint64_t i = 0; i < directions * STEREO; ++i)
        if (readInt32(image + delayOffset + 4 * i) < 0) return BAD_FILE;
    if (!allFinite(image + irOffset, directions * STEREO * L) ||
        !allFinite(image + shOffset, STEREO * C * Ls) ||
        !allFinite(image + magOffset, STEREO * C * header.SpectrumLength))
        return BAD_FILE;

    set->Header = header;
    set->AzimuthCounts = reinterpret_cast<const int32_t*>(image + countsOffset);
    set->HRTFData = reinterpret_cast<const float*>(image + irOffset);
    set->Delays = reinterpret_cast<const int32_t*>(image + delayOffset);
    set->HRTFSphericalHarmonicData = reinterpret_cast<const float*>(image + shOffset);
    set->HRTFSphericalHarmonicMagnitudeData = reinterpret_cast<const float*>(image + magOffset);
    return 0;
}

int readHRTFDataSet(const char* fileName, HRTFDataSet* set)
{
    void* buffer = nullptr;
    return readHRTFDataSetFile(fileName, set, &buffer);
}

int readHRTFDataSetFile(const char* fileName, HRTFDataSet* set, void** fileBuffer)
{
    if (!fileName || !set) return IO_FAILURE;
    // Non-blocking, so that opening a FIFO or device returns at once; anything but a regular file
    // is then refused before a byte is read.
    const int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return IO_FAILURE;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) > SIZE_MAX)
    {
        close(fd);
        return IO_FAILURE;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    if (size < HRTF_HEADER_SIZE)
    {
        close(fd);
        return BAD_FILE;
    }
    unsigned char* buffer = static_cast<unsigned char*>(malloc(size));
    if (!buffer)
    {
        close(fd);
        return IO_FAILURE;
    }
    size_t got = 0;
    while (got < size)
    {
        const ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != size)
    {
        free(buffer);
        return IO_FAILURE;
    }
    const int result = readHRTFDataSetMemory(buffer, size, set);
    // On success the set points into the buffer, which the caller then owns.
    if (result != 0)
        free(buffer);
    else
        *fileBuffer = buffer;
    return result;
}

int writeHRTFDataSet(const char* fileName, HRTFDataSet* set, int sampleRate)
{
    if (sampleRate != 16000 && sampleRate != 48000) return IO_FAILURE;
    if (!fileName || !set) return IO_FAILURE;

    HRTFDataHeader& header = set->Header;
    const uint64_t ringCount = header.ElevationCount > 0 ? static_cast<uint64_t>(header.ElevationCount) : 0;
    if (ringCount > 0 && !set->AzimuthCounts) return IO_FAILURE;
    // Rings of no or a negative count contribute no responses and no delays.
    uint64_t directions = 0;
    for (uint64_t r = 0; r < ringCount; ++r)
        if (set->AzimuthCounts[r] > 0) directions += static_cast<uint64_t>(set->AzimuthCounts[r]);

    const uint64_t C = static_cast<uint64_t>(header.AmbisonicOrder + 1u) * (header.AmbisonicOrder + 1u);
    const uint64_t L = scaledLength(static_cast<uint32_t>(sampleRate), DEFAULT_HRTF_LENGTH);
    const uint64_t Ls = scaledLength(static_cast<uint32_t>(sampleRate), DEFAULT_SH_HRTF_LENGTH);
    const uint64_t spectrumLength = header.SpectrumLength;

    // A missing array that has elements to write is refused before anything is touched.
    const uint64_t irCount = directions * STEREO * L, delayCount = directions * STEREO;
    const uint64_t shCount = STEREO * C * Ls, magCount = STEREO * C * spectrumLength;
    if ((irCount && !set->HRTFData) || (delayCount && !set->Delays) ||
        (shCount && !set->HRTFSphericalHarmonicData) ||
        (magCount && !set->HRTFSphericalHarmonicMagnitudeData))
        return IO_FAILURE;

    header.HeaderSize = HRTF_HEADER_SIZE;
    header.File_ID = HRTF_FILE_ID;
    header.CheckSum = HRTF_CHECK_SUM;
    header.Version = HRTF_FILE_VERSION;
    header.SubType = 0;
    header.SampleRate = static_cast<uint32_t>(sampleRate);

    FILE* f = fopen(fileName, "w+b");
    if (!f) return IO_FAILURE;
    bool ok = writeAll(f, &header, sizeof(header), 1);
    ok = ok && writeTag(f, HRTF_DIMENSIONS_ID) && writeAll(f, set->AzimuthCounts, sizeof(int32_t), ringCount);
    ok = ok && writeTag(f, HRTF_IR_ID) && writeAll(f, set->HRTFData, sizeof(float), irCount);
    ok = ok && writeTag(f, HRTF_DELAY_ID) && writeAll(f, set->Delays, sizeof(int32_t), delayCount);
    ok = ok && writeTag(f, HRTF_SH_ID) && writeAll(f, set->HRTFSphericalHarmonicData, sizeof(float), shCount);
    ok = ok && writeTag(f, HRTF_SH_MAG_ID) &&
         writeAll(f, set->HRTFSphericalHarmonicMagnitudeData, sizeof(float), magCount);
    ok = ok && writeTag(f, HRTF_END_ID);
    // Buffered bytes reach the file only at the close; a failed close is a failed write.
    ok = (fclose(f) == 0) && ok;
    return ok ? 0 : IO_FAILURE;
}
