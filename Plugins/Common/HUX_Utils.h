// Utilities of the host plug-in layer: its log sink, angle and decibel conversions, random numbers
// and memory wrappers. Exported under type-encoded names for the hosts that link the layer.
#ifndef HUX_UTILS_H
#define HUX_UTILS_H

#include "KYR_Audio.h"

#include <stddef.h>

struct HUXSpatializerInstance;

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

// A 31-bit random integer times 2^-31, kept below 1 (the layer's own; not exported).
float huxUnitFromRandom(long r);

// Block converters. The three stereo and mono ones move one block of the layer's block size (nothing
// before initialisation, for a null pointer, or for frames of fewer than two channels); numChannels
// is the frame stride of the interleaved buffer, of which channels 0 and 1 are read or written.
KYRA_EXPORT void HUX_InterleavedToLR(const float* interleaved, int numChannels, float* left, float* right);
KYRA_EXPORT void HUX_LRToInterleaved(const float* left, const float* right, float* interleaved,
                                     int numChannels);
KYRA_EXPORT void HUX_StereoToMono(const float* left, const float* right, float* mono);
// Separate channels of channelSize frames to and from one interleaved buffer; 2001 for null
// pointers, fewer than two channels or fewer than one frame.
KYRA_EXPORT kyrResult HUX_ChannelsToInterleaved(float** channels, int numChannels, int channelSize,
                                                float* interleaved);
KYRA_EXPORT kyrResult HUX_InterleavedToChannels(float* interleaved, float** channels, int numChannels,
                                                int channelSize);
// The layer's ambisonic scratch: one block of up to nine interleaved channels in, one stereo block
// out; both null before initialisation.
KYRA_EXPORT kyrResult HUX_GetAmbisonicScratchBuffers(float** inBuffer, float** outBuffer);

// Pass-throughs to the kyrAudio_ interface with the layer's context filled in. Those without a
// result drop the interface's one: a host learns of a refusal from the interface's log line only.
KYRA_EXPORT const char* HUX_GetKYRAudioVersion(int* Major, int* Minor, int* Patch);
KYRA_EXPORT void HUX_GetSampleRateRange(int* minVal, int* maxVal);
KYRA_EXPORT kyrResult HUX_SetProfilerEnabled(bool enabled);
KYRA_EXPORT kyrResult HUX_SetProfilerPort(int port);
// Only with all five buffers.
KYRA_EXPORT void HUX_ProcessQuadBinaural(const float* ForwardLR, const float* RightLR, const float* BackLR,
                                         const float* LeftLR, float LookDirectionX, float LookDirectionY,
                                         float LookDirectionZ, int NumSamples, float* Dst);
// Always AmbiX; only with both buffers.
KYRA_EXPORT void HUX_MonoToAmbisonic(const float* InMono, float DirectionX, float DirectionY,
                                     float DirectionZ, int AmbisonicOrder, float* OutAmbisonic,
                                     int NumSamples);
KYRA_EXPORT void HUX_LoadHRTFDataSet(const char* path, int* index);
KYRA_EXPORT void HUX_SetHRTFDataSetIndex(int index);
// Only for a taken pool instance while a context exists.
KYRA_EXPORT void HUX_SetNearFieldDistance(HUXSpatializerInstance* c, float dist);
KYRA_EXPORT void HUX_SetHRTFModeSphericalHarmonicsEnabled(int enabled);
KYRA_EXPORT void HUX_SetHRTFSphericalHarmonicsOrder(int order);
// Only for a taken pool instance while a context exists.
KYRA_EXPORT kyrResult HUX_GetInternalContext(void** internalContext);
// The layer's name for the spectrum-analyzer handle; analyzers belong to the host that creates them.
typedef kyrAudioSpectrumAnalyzer HUXSpectrumAnalyzer;
KYRA_EXPORT void HUX_CreateSpectrumAnalyzer(int channelCount, int windowLength, int overlap,
                                            HUXSpectrumAnalyzer* pSpectrumAnalyzer);
KYRA_EXPORT void HUX_DestroySpectrumAnalyzer(HUXSpectrumAnalyzer spectrumAnalyzer);
KYRA_EXPORT void HUX_ResetSpectrumAnalyzer(HUXSpectrumAnalyzer spectrumAnalyzer);
KYRA_EXPORT void HUX_SpectrumAnalyzerProcessBufferInterleaved(HUXSpectrumAnalyzer spectrumAnalyzer,
                                                              const float* buffer, int lengthFrames);
KYRA_EXPORT void HUX_SpectrumAnalyzerGetSpectrumInterleaved(HUXSpectrumAnalyzer spectrumAnalyzer,
                                                            float* spectrum);
KYRA_EXPORT void HUX_SpectrumAnalyzerCalculateAmbisonicCoefficients(HUXSpectrumAnalyzer spectrumAnalyzer,
                                                                    float directionX, float directionY,
                                                                    float directionZ, float* coefs);
KYRA_EXPORT void HUX_SpectrumAnalyzerGetSpectrumAmbisonic(HUXSpectrumAnalyzer spectrumAnalyzer,
                                                          const float* coefs, float* spectrum);
// Only for a taken pool instance while a context exists.
KYRA_EXPORT void HUX_CalculateSphericalHarmonicProjection(HUXSpatializerInstance* c, const float* coefs,
                                                          float* intensity);
KYRA_EXPORT void HUX_AssignRayCastCallback(KYRA_RAYCAST_CALLBACK callback);
KYRA_EXPORT void HUX_UpdateRoomModel();
KYRA_EXPORT void HUX_GetRoomDimensions(float* roomDimensions, float* reflectionsCoefs, kyrVector3f* position);
KYRA_EXPORT void HUX_GetRaycastHits(kyrVector3f* points, kyrVector3f* normals, int length);
// Switches room modelling and late reverberation without touching the layer's room model copy.
KYRA_EXPORT void HUX_SetReflectionsEnabled(bool reflectionsEnabled, bool reverbEnabled);

#endif
