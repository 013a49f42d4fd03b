#include "HUX_Utils.h"
#include "KYRAudio_AudioPath.h"

#include "HUX_Global.h"

#include "KYR_AudioShared.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#if defined(KYR_PLATFORM_ANDROID)
#include <android_log.h>
#endif

// Scales by 2^-31, which is exact in binary, so rounding happens only in the conversion to float.
// For example, r = 1073741824 (2^30) gives 0.5.
float huxUnitFromRandom(long r)
{
    // The top 63 values of the 31-bit range round to 2^31 in single precision; they give the largest
    // value below 1 instead, so the result stays in [0, 1).
    const float unit = static_cast<float>(r) * (1.0f / 2147483648.0f);
    return unit < 1.0f ? unit : 0.99999994f;
}

namespace HuxUtil
{
#if defined(KYR_PLATFORM_ANDROID)
void Log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_INFO, "KyrAudio", fmt, ap);
    va_end(ap);
}

float Rand()
{
    // lrand48 yields values from 0 to 2^31 - 1, the range the scaling expects.
    return huxUnitFromRandom(lrand48());
}

#else
// Prints exactly what the format yields; no newline is added, so the format has to bring its own.
void Log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

float Rand()
{
    return huxUnitFromRandom(std::rand());
}
#endif

// Angles are in radians, with y up and -z ahead. Radius 2 with both angles 0 gives (0, 0, -2);
// azimuth pi/2 turns that to (2, 0, 0), so positive azimuth is towards +x.
void SphericalToCartesian(float radius, float azimuth, float elevation, float* x, float* y, float* z)
{
    const float ce = std::cos(elevation);
    *x = radius * std::sin(azimuth) * ce;
    *y = radius * std::sin(elevation);
    *z = -radius * ce * std::cos(azimuth);
}

// Inverse of SphericalToCartesian, with azimuth in -pi to pi. For (1, 0, -1) the radius is about
// 1.414, elevation 0 and q about 0.707, so azimuth is pi/4; with x = -1 it becomes -pi/4.
void CartesianToSpherical(float x, float y, float z, float* radius, float* azimuth, float* elevation)
{
    float r = std::sqrt(x * x + y * y + z * z);
    // Keeps the divisions below defined at the origin, which therefore comes out as radius 0.001,
    // elevation 0 and azimuth pi/2.
    if (r < 0.001f) r = 0.001f;
    const float el = std::asin(y / r);
    const float c = std::cos(el);
    float az;
    // Almost straight up or down, azimuth has no useful meaning and dividing by c would blow up,
    // so a fixed pi/2 is used.
    if (std::fabs(c) <= 0.001f)
    {
        az = std::acos(0.0f);
    }
    else
    {
        float q = (z / -r) / c;
        // Rounding can push the quotient slightly past 1 in size, where acos would return NaN.
        if (q < -1.0f) q = -1.0f;
        if (q > 1.0f) q = 1.0f;
        az = std::acos(q);
    }
    // acos covers only 0 to pi, so the side comes from the sign of x.
    if (x < 0.0f) az = -az;
    *radius = r;
    *azimuth = az;
    *elevation = el;
}

// Amplitude ratio, not power: 20 dB gives 10 and -6 dB about 0.501.
float dbToLinear(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// Zero gives minus infinity and a negative input NaN; callers that can meet silence need their own
// floor.
float linearToDb(float linear)
{
    return 20.0f * std::log10(linear);
}

// The memory wrappers are the shared utilities' ones: memalign on Android; on macOS the system
// allocator's 16-byte blocks, with posix_memalign for larger alignments.
void* Malloc(size_t size)
{
    return kyrAudioShared_Malloc(size);
}

void* AlignedMalloc(size_t size, size_t alignment)
{
    return kyrAudioShared_AlignedMalloc(size, alignment);
}

void Free(void* p)
{
    kyrAudioShared_Free(p);
}

void AlignedFree(void* p)
{
    kyrAudioShared_AlignedFree(p);
}

void Memset(void* p, int val, size_t size)
{
    kyrAudioShared_Memset(p, val, size);
}

void Memcpy(void* dst, void* src, size_t size)
{
    kyrAudioShared_Memcpy(dst, src, size);
}

bool IsParentProcess(char*)
{
    return false;
}
} // namespace HuxUtil

// Block converters.

void HUX_InterleavedToLR(const float* interleaved, int numChannels, float* left, float* right)
{
    // The frame count is the layer's block size, so each array must hold a full block. With six
    // channels, frame 2 reads elements 12 and 13; channels past the second are skipped.
    if (interleaved == nullptr || left == nullptr || right == nullptr || numChannels < 2) return;
    const int frames = huxGlobalState().hux_BufferSize;
    for (int k = 0; k < frames; ++k)
    {
        left[k] = interleaved[k * numChannels];
        right[k] = interleaved[k * numChannels + 1];
    }
}

void HUX_LRToInterleaved(const float* left, const float* right, float* interleaved, int numChannels)
{
    // Only the first two channels of each frame are written; others keep what the buffer held.
    if (interleaved == nullptr || left == nullptr || right == nullptr || numChannels < 2) return;
    const int frames = huxGlobalState().hux_BufferSize;
    for (int k = 0; k < frames; ++k)
    {
        interleaved[k * numChannels] = left[k];
        interleaved[k * numChannels + 1] = right[k];
    }
}

void HUX_StereoToMono(const float* left, const float* right, float* mono)
{
    // Halving the sum keeps two full-scale inputs within full scale. Each frame is read before it
    // is written, so mono may be the same array as left or right.
    if (left == nullptr || right == nullptr || mono == nullptr) return;
    const int frames = huxGlobalState().hux_BufferSize;
    for (int k = 0; k < frames; ++k)
        mono[k] = (left[k] + right[k]) * 0.5f;
}

namespace
{
// Whether each of the count channel pointers addresses a block.
bool everyChannel(float* const* channels, int count)
{
    for (int j = 0; j < count; ++j)
        if (channels[j] == nullptr) return false;
    return true;
}
} // namespace

kyrResult HUX_ChannelsToInterleaved(float** channels, int numChannels, int channelSize, float* interleaved)
{
    if (channels == nullptr || numChannels < 2 || interleaved == nullptr || channelSize < 1 ||
        !everyChannel(channels, numChannels))
        return kyrError_AudioInvalidParam;
    for (int k = 0; k < channelSize; ++k)
        for (int j = 0; j < numChannels; ++j)
            interleaved[k * numChannels + j] = channels[j][k];
    return 0;
}

kyrResult HUX_InterleavedToChannels(float* interleaved, float** channels, int numChannels, int channelSize)
{
    if (channels == nullptr || interleaved == nullptr || channelSize <= 0 || numChannels < 2 ||
        !everyChannel(channels, numChannels))
        return kyrError_AudioInvalidParam;
    for (int k = 0; k < channelSize; ++k)
        for (int j = 0; j < numChannels; ++j)
            channels[j][k] = interleaved[k * numChannels + j];
    return 0;
}

// Lends out the record's own blocks, so every caller shares the same memory and must not free it.
// The result is 0 even if the record holds null pointers.
kyrResult HUX_GetAmbisonicScratchBuffers(float** inBuffer, float** outBuffer)
{
    if (inBuffer == nullptr || outBuffer == nullptr) return kyrError_AudioInvalidParam;
    *inBuffer = huxGlobalState().hux_AmbisonicInChannels;
    *outBuffer = huxGlobalState().hux_AmbisonicOutChannels;
    return 0;
}

// Pass-throughs.

namespace
{
// Fetched anew on each call, so a replaced context is picked up without any cached copy going
// stale.
kyrAudioContext context()
{
    return huxGlobalState().hux_AudioContext;
}
} // namespace

const char* HUX_GetKYRAudioVersion(int* Major, int* Minor, int* Patch)
{
    return kyrAudio_GetVersion(Major, Minor, Patch);
}

void HUX_GetSampleRateRange(int* minVal, int* maxVal)
{
    if (minVal != nullptr) *minVal = 16000;
    if (maxVal != nullptr) *maxVal = 48000;
}

kyrResult HUX_SetProfilerEnabled(bool enabled)
{
    return kyrAudio_SetProfilerEnabled(context(), enabled ? 1 : 0);
}

kyrResult HUX_SetProfilerPort(int port)
{
    return kyrAudio_SetProfilerPort(context(), port);
}

// The two switches are passed on independently, and the room model copy in the layer's record is
// not changed.
void HUX_SetReflectionsEnabled(bool reflectionsEnabled, bool reverbEnabled)
{
    kyrAudio_Enable(context(), kyrAudioEnable_SimpleRoomModeling, reflectionsEnabled ? 1 : 0);
    kyrAudio_Enable(context(), kyrAudioEnable_LateReverberation, reverbEnabled ? 1 : 0);
}

// Per block; takes no lock.
KYR_AUDIO_PATH void HUX_ProcessQuadBinaural(const float* ForwardLR, const float* RightLR, const float* BackLR,
                                            const float* LeftLR, float LookDirectionX, float LookDirectionY,
                                            float LookDirectionZ, int NumSamples, float* Dst)
{
    // With any pointer null, Dst is left as it was rather than silenced.
    if (ForwardLR && RightLR && BackLR && LeftLR && Dst)
        kyrAudio_ProcessQuadBinaural(ForwardLR, RightLR, BackLR, LeftLR, LookDirectionX, LookDirectionY,
                                     LookDirectionZ, NumSamples, Dst);
}

void HUX_MonoToAmbisonic(const float* InMono, float DirectionX, float DirectionY, float DirectionZ,
                         int AmbisonicOrder, float* OutAmbisonic, int NumSamples)
{
    if (InMono && OutAmbisonic)
        kyrAudio_MonoToAmbisonic(InMono, DirectionX, DirectionY, DirectionZ, kyrAudioAmbisonicFormat_AmbiX,
                                 AmbisonicOrder, OutAmbisonic, NumSamples);
}

void HUX_LoadHRTFDataSet(const char* path, int* index)
{
    kyrAudio_LoadHRTFDataSet(context(), path, index);
}

void HUX_SetHRTFDataSetIndex(int index)
{
    kyrAudio_SetHRTFDataSetIndex(context(), index);
}

void HUX_SetNearFieldDistance(HUXSpatializerInstance* c, float dist)
{
    // The check comes first because it guards the read of cas_soundIndex; an instance that fails
    // it is ignored silently.
    if (huxTakenWithContext(c)) kyrAudio_SetNearFieldDistance(context(), c->cas_soundIndex, dist);
}

void HUX_SetHRTFModeSphericalHarmonicsEnabled(int enabled)
{
    kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(enabled);
}

void HUX_SetHRTFSphericalHarmonicsOrder(int order)
{
    kyrAudio_SetHRTFSphericalHarmonicsOrder(order);
}

kyrResult HUX_GetInternalContext(void** internalContext)
{
    return kyrAudio_GetInternalContext(context(), internalContext);
}

// The handle is written to the caller's variable and not recorded in the layer, so the caller must
// keep it for the later calls and for destruction.
void HUX_CreateSpectrumAnalyzer(int channelCount, int windowLength, int overlap,
                                HUXSpectrumAnalyzer* pSpectrumAnalyzer)
{
    kyrAudio_CreateSpectrumAnalyzer(channelCount, windowLength, overlap, pSpectrumAnalyzer);
}

void HUX_DestroySpectrumAnalyzer(HUXSpectrumAnalyzer spectrumAnalyzer)
{
    kyrAudio_DestroySpectrumAnalyzer(spectrumAnalyzer);
}

void HUX_ResetSpectrumAnalyzer(HUXSpectrumAnalyzer spectrumAnalyzer)
{
    kyrAudio_ResetSpectrumAnalyzer(spectrumAnalyzer);
}

// Per block; takes no lock.
KYR_AUDIO_PATH void HUX_SpectrumAnalyzerProcessBufferInterleaved(HUXSpectrumAnalyzer spectrumAnalyzer,
                                                                 const float* buffer, int lengthFrames)
{
    kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(spectrumAnalyzer, buffer, lengthFrames);
}

void HUX_SpectrumAnalyzerGetSpectrumInterleaved(HUXSpectrumAnalyzer spectrumAnalyzer, float* spectrum)
{
    kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(spectrumAnalyzer, spectrum);
}

// Fills coefs for one direction; HUX_SpectrumAnalyzerGetSpectrumAmbisonic then reads them, so this
// call comes first.
void HUX_SpectrumAnalyzerCalculateAmbisonicCoefficients(HUXSpectrumAnalyzer spectrumAnalyzer,
                                                        float directionX, float directionY, float directionZ,
                                                        float* coefs)
{
    kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(spectrumAnalyzer, directionX, directionY,
                                                            directionZ, coefs);
}

void HUX_SpectrumAnalyzerGetSpectrumAmbisonic(HUXSpectrumAnalyzer spectrumAnalyzer, const float* coefs,
                                              float* spectrum)
{
    kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(spectrumAnalyzer, coefs, spectrum);
}

// When the instance check fails, intensity stays unwritten, so callers should set it beforehand.
void HUX_CalculateSphericalHarmonicProjection(HUXSpatializerInstance* c, const float* coefs, float* intensity)
{
    if (huxTakenWithContext(c))
        kyrAudio_CalculateSphericalHarmonicProjection(context(), c->cas_soundIndex, coefs, intensity);
}

void HUX_AssignRayCastCallback(KYRA_RAYCAST_CALLBACK callback)
{
    kyrAudio_AssignRaycastCallback(context(), callback);
}

void HUX_UpdateRoomModel()
{
    kyrAudio_UpdateRoomModel(context());
}

void HUX_GetRoomDimensions(float* roomDimensions, float* reflectionsCoefs, kyrVector3f* position)
{
    kyrAudio_GetRoomDimensions(context(), roomDimensions, reflectionsCoefs, position);
}

// One length serves both arrays, so points and normals must each have room for that many entries.
void HUX_GetRaycastHits(kyrVector3f* points, kyrVector3f* normals, int length)
{
    kyrAudio_GetRaycastHits(context(), points, normals, length);
}
