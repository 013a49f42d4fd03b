// Utilities of the host plug-in layer: its log sink, angle and decibel conversions, random numbers
// and memory wrappers. Exported under type-encoded names for the hosts that link the layer.
#ifndef HUX_UTILS_H
#define HUX_UTILS_H

#include "KYR_Audio.h"

#include <stddef.h>

namespace HuxUtil
{
// Writes the formatted message as it stands (the caller adds the line feed).
KYRA_EXPORT void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Angles in radians; azimuth 0 and elevation 0 is straight ahead on -z, a positive azimuth turns
// towards +x and a positive elevation upwards.
KYRA_EXPORT void SphericalToCartesian(float radius, float azimuth, float elevation, float* x, float* y,
                                      float* z);
KYRA_EXPORT void CartesianToSpherical(float x, float y, float z, float* radius, float* azimuth,
                                      float* elevation);

KYRA_EXPORT float dbToLinear(float db);
KYRA_EXPORT float linearToDb(float linear);

// Uniform in [0, 1).
KYRA_EXPORT float Rand();

KYRA_EXPORT void* Malloc(size_t size);
// Blocks of at least the given alignment (a power of two); release them with AlignedFree.
KYRA_EXPORT void* AlignedMalloc(size_t size, size_t alignment);
KYRA_EXPORT void Free(void* p);
KYRA_EXPORT void AlignedFree(void* p);
KYRA_EXPORT void Memset(void* p, int val, size_t size);
KYRA_EXPORT void Memcpy(void* dst, void* src, size_t size);

KYRA_EXPORT bool IsParentProcess(char* name);
} // namespace HuxUtil

#endif
