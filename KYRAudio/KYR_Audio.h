// Public interface of the spatial-audio engine: result codes, enumerations, records, handles,
// callback types and the kyrAudio_ functions, all with plain C symbol names.
#ifndef KYR_AUDIO_H
#define KYR_AUDIO_H

#include <stdint.h>
#include "KYR_CAPI.h"
#include "KYRAudio_Export.h"

#define KYRAUDIO_MAJOR_VERSION 1
#define KYRAUDIO_MINOR_VERSION 18
#define KYRAUDIO_PATCH_VERSION 0
#define KYRAUDIO_VERSION_STRING "1.18.0"

typedef int32_t kyrResult;

typedef enum
{
    kyrError_AudioUnknown = 2000,
    kyrError_AudioInvalidParam = 2001,
    kyrError_AudioBadSampleRate = 2002,
    kyrError_AudioMissingDLL = 2003,
    kyrError_AudioBadAlignment = 2004,
    kyrError_AudioUninitialized = 2005,
    kyrError_AudioHRTFInitFailure = 2006,
    kyrError_AudioBadVersion = 2007,
    kyrError_AudioSymbolNotFound = 2008,
    kyrError_SharedReverbDisabled = 2009,
    kyrError_AudioNoAvailableAmbisonicInstance = 2017,
    kyrError_AudioInternalEnd = 2099
} kyrAudioError;

typedef enum
{
    kyrAudioSourceFlag_None = 0,
    kyrAudioSourceFlag_Spatialize2D_HINT_RESERVED = 0x1,
    kyrAudioSourceFlag_Doppler_RESERVED = 0x2,
    kyrAudioSourceFlag_WideBand_HINT = 0x10,
    kyrAudioSourceFlag_NarrowBand_HINT = 0x20,
    kyrAudioSourceFlag_BassCompensation_DEPRECATED = 0x40,
    kyrAudioSourceFlag_DirectTimeOfArrival = 0x80,
    kyrAudioSourceFlag_ReflectionsDisabled = 0x100,
    kyrAudioSourceFlag_DisableResampling_RESERVED = 0x8000
} kyrAudioSourceFlag;

// Shares the InFlags word of the spatialize and shared-reverb calls; only bit 24 is examined.
typedef enum
{
    kyrAudioSpatializationFlag_Silence = 0x1000000
} kyrAudioSpatializationFlagInternal;

typedef enum
{
    kyrAudioSpatializationStatus_None = 0,
    kyrAudioSpatializationStatus_Finished = 1,
    kyrAudioSpatializationStatus_Working = 2
} kyrAudioSpatializationStatus;

typedef enum
{
    kyrAudioSourceAttenuationMode_None = 0,
    kyrAudioSourceAttenuationMode_Fixed = 1,
    kyrAudioSourceAttenuationMode_InverseSquare = 2,
    kyrAudioSourceAttenuationMode_COUNT = 3
} kyrAudioSourceAttenuationMode;

typedef enum
{
    kyrAudioEnable_None = 0,
    kyrAudioEnable_Doppler_RESERVED = 1,
    kyrAudioEnable_SimpleRoomModeling = 2,
    kyrAudioEnable_LateReverberation = 3,
    kyrAudioEnable_RandomizeReverb = 4,
    kyrAudioEnable_PerSourceReverb = 5,
    kyrAudioEnable_COUNT = 6
} kyrAudioEnable;

typedef enum
{
    kyrAudioHeadphones_None = -1,
    kyrAudioHeadphones_Vorn = 0,
    kyrAudioHeadphones_Vorn_INTERNAL0 = 1,
    kyrAudioHeadphones_Vorn_INTERNAL1 = 2,
    kyrAudioHeadphones_Vorn_INTERNAL2 = 3,
    kyrAudioHeadphones_Vorn_INTERNAL3 = 4,
    kyrAudioHeadphones_Vorn_INTERNAL4 = 5,
    kyrAudioHeadphones_Custom = 10,
    kyrAudioHeadphones_COUNT = 11
} kyrAudioHeadphones;

typedef enum
{
    kyrAudioPerformanceCounter_Spatialization = 0,
    kyrAudioPerformanceCounter_SharedReverb = 1,
    kyrAudioPerformanceCounter_HeadphoneCorrection = 2,
    kyrAudioPerformanceCounter_COUNT = 3
} kyrAudioPerformanceCounter;

typedef enum
{
    kyrAudioAmbisonicFormat_FuMa = 0,
    kyrAudioAmbisonicFormat_AmbiX = 1
} kyrAudioAmbisonicFormat;

typedef enum
{
    kyrAudioAmbisonicSpeakerLayout_FrontOnly = 0,
    kyrAudioAmbisonicSpeakerLayout_Octahedron = 1,
    kyrAudioAmbisonicSpeakerLayout_Cube = 2,
    kyrAudioAmbisonicSpeakerLayout_Icosahedron = 3,
    kyrAudioAmbisonicSpeakerLayout_Dodecahedron = 4,
    kyrAudioAmbisonicSpeakerLayout_20PointElectron = 5,
    kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics = -1,
    kyrAudioAmbisonicSpeakerLayout_Mono = -2
} kyrAudioAmbisonicSpeakerLayout;

typedef enum
{
    kyrAudioSourceProperty_Diameter = 0,
    kyrAudioSourceProperty_MaxSpeed = 1
} kyrAudioSourceProperty;

typedef enum
{
    kyrAudioHRTFInterpolationMethod_Nearest = 0,
    kyrAudioHRTFInterpolationMethod_SimpleTimeDomain = 1,
    kyrAudioHRTFInterpolationMethod_MinPhaseTimeDomain = 2,
    kyrAudioHRTFInterpolationMethod_PhaseTruncation = 3,
    kyrAudioHRTFInterpolationMethod_PhaseLerp = 4,
    kyrAudioHRTFInterpolationMethod_COUNT = 5
} kyrAudioHRTFInterpolationMethod;

// Handles.
typedef struct kyrAudioContext_* kyrAudioContext;
typedef struct kyrAudioAmbisonicStream_* kyrAudioAmbisonicStream;
typedef void* kyrAudioSpectrumAnalyzer;

// Raycast callback: origin, direction, hit point out, surface normal out; all in the public
// frame (z negated against the engine frame).
typedef void (*KYRA_RAYCAST_CALLBACK)(kyrVector3f origin, kyrVector3f direction, kyrVector3f* hit,
                                      kyrVector3f* normal);

// Versioned records: the first field is the size the caller was built with.
typedef struct _kyrAudioContextConfig
{
    uint32_t acc_Size;
    uint32_t acc_MaxNumSources;
    uint32_t acc_SampleRate;
    uint32_t acc_BufferLength;
} kyrAudioContextConfiguration;

typedef struct _kyrAudioBoxRoomParameters
{
    uint32_t brp_Size;
    float brp_ReflectLeft, brp_ReflectRight;
    float brp_ReflectUp, brp_ReflectDown;
    float brp_ReflectBehind, brp_ReflectFront;
    float brp_Width, brp_Height, brp_Depth;
} kyrAudioBoxRoomParameters;

typedef struct _kyrAudioPrivateAPI
{
    uint32_t apapi_Size;
} kyrAudioPrivateAPI;

// Context-free utilities.
KYRA_API float* kyrAudio_AllocSamples(int Count);
KYRA_API void kyrAudio_FreeSamples(float* Samples);
KYRA_API const char* kyrAudio_GetVersion(int* Major, int* Minor, int* Patch);

// Context lifecycle.
KYRA_API kyrResult kyrAudio_CreateContext(kyrAudioContext* pContext,
                                          const kyrAudioContextConfiguration* pConfig);
KYRA_API void kyrAudio_DestroyContext(kyrAudioContext Context);

// Profiler of a context: off by default, listening on port 2121 once switched on.
KYRA_API kyrResult kyrAudio_SetProfilerEnabled(kyrAudioContext Context, int Enabled);
KYRA_API kyrResult kyrAudio_SetProfilerPort(kyrAudioContext Context, int PortNumber);

// Source parameters. Positions and directions are in the public frame (z towards the back); the
// values reach the source's renderer at its next rendered block.
KYRA_API kyrResult kyrAudio_SetAudioSourcePos(kyrAudioContext Context, int Sound, float X, float Y, float Z);
KYRA_API kyrResult kyrAudio_GetAudioSourcePos(kyrAudioContext Context, int Sound, float* pX, float* pY,
                                              float* pZ);
KYRA_API kyrResult kyrAudio_SetAudioSourceDirectionRESERVED(kyrAudioContext Context, int Sound, float VX,
                                                            float VY, float VZ, float ConeAngle);
KYRA_API kyrResult kyrAudio_SetAudioSourceAttenuationMode(kyrAudioContext Context, int Sound,
                                                          kyrAudioSourceAttenuationMode Mode,
                                                          float FixedScale);
KYRA_API kyrResult kyrAudio_GetAudioSourceAttenuationMode(kyrAudioContext Context, int Sound,
                                                          kyrAudioSourceAttenuationMode* pMode,
                                                          float* pFixedScale);
KYRA_API kyrResult kyrAudio_SetAudioSourceFlags(kyrAudioContext Context, int Sound, uint32_t Flags);
KYRA_API kyrResult kyrAudio_GetAudioSourceFlags(kyrAudioContext Context, int Sound, uint32_t* pFlags);
KYRA_API kyrResult kyrAudio_SetAudioSourceRange(kyrAudioContext Context, int Sound, float RangeMin,
                                                float RangeMax);
KYRA_API kyrResult kyrAudio_GetAudioSourceRange(kyrAudioContext Context, int Sound, float* pRangeMin,
                                                float* pRangeMax);
KYRA_API kyrResult kyrAudio_SetAudioSourceRadius(kyrAudioContext Context, int Sound, float Radius);
KYRA_API kyrResult kyrAudio_GetAudioSourceRadius(kyrAudioContext Context, int Sound, float* pRadius);
KYRA_API kyrResult kyrAudio_SetAudioSourcePropertyf(kyrAudioContext Context, int Sound,
                                                    kyrAudioSourceProperty Property, float Value);
KYRA_API kyrResult kyrAudio_GetAudioSourcePropertyf(kyrAudioContext Context, int Sound,
                                                    kyrAudioSourceProperty Property, float* pValue);
KYRA_API kyrResult kyrAudio_ResetAudioSource(kyrAudioContext Context, int Sound);

// Spatialize path: one block of one source's mono input (null: no input) to binaural stereo.
// OutStatus (may be null) receives kyrAudioSpatializationStatus bits.
KYRA_API kyrResult kyrAudio_SpatializeMonoSourceLR(kyrAudioContext Context, int Sound, uint32_t InFlags,
                                                   uint32_t* OutStatus, float* DstLeft, float* DstRight,
                                                   const float* Src);
KYRA_API kyrResult kyrAudio_SpatializeMonoSourceInterleaved(kyrAudioContext Context, int Sound,
                                                            uint32_t InFlags, uint32_t* OutStatus, float* Dst,
                                                            const float* Src);
// The render step alone: takes no lock (the caller holds the context lock) and ORs its status
// bits into *OutStatus.
KYRA_API kyrResult kyrAudioSpatializeMonoSourceInternal(kyrAudioContext Context, int Sound, uint32_t InFlags,
                                                        uint32_t* OutStatus, float* DstLeft, float* DstRight,
                                                        const float* Src);

// Performance counters: calls and time spent.
KYRA_API kyrResult kyrAudio_GetPerformanceCounter(kyrAudioContext Context, kyrAudioPerformanceCounter Counter,
                                                  int64_t* Count, double* TimeMicroSeconds);
KYRA_API kyrResult kyrAudio_ResetPerformanceCounter(kyrAudioContext Context,
                                                    kyrAudioPerformanceCounter Counter);

// Listener, room and feature switches.
KYRA_API kyrResult kyrAudio_GetTransformFromPose(const kyrPosef* Pose, float* Vx, float* Vy, float* Vz,
                                                 float* Pos);
KYRA_API kyrResult kyrAudio_Enable(kyrAudioContext Context, kyrAudioEnable What, int Enable);
KYRA_API kyrResult kyrAudio_IsEnabled(kyrAudioContext Context, kyrAudioEnable What, int* pEnabled);
KYRA_API kyrResult kyrAudio_SetSimpleBoxRoomParameters(kyrAudioContext Context,
                                                       const kyrAudioBoxRoomParameters* Params);
KYRA_API kyrResult kyrAudio_GetSimpleBoxRoomParameters(kyrAudioContext Context,
                                                       kyrAudioBoxRoomParameters* Params);
KYRA_API kyrResult kyrAudio_SetListenerVectors(kyrAudioContext Context, float PositionX, float PositionY,
                                               float PositionZ, float ForwardX, float ForwardY,
                                               float ForwardZ, float UpX, float UpY, float UpZ);
KYRA_API kyrResult kyrAudio_GetListenerVectors(kyrAudioContext Context, float* PositionX, float* PositionY,
                                               float* PositionZ, float* ForwardX, float* ForwardY,
                                               float* ForwardZ, float* UpX, float* UpY, float* UpZ);
KYRA_API kyrResult kyrAudio_SetListenerPoseStatef(kyrAudioContext Context, const kyrPoseStatef* PoseState);

// Ambisonic streams: a first- or second-order sound field (4 or 9 interleaved channels a frame)
// decoded to binaural stereo with the context's HRTFs. A stream belongs to its creator, is
// destroyed before its context and reads the context's listener without the context lock, so
// process it where the listener is set. Orientations cross the interface with z negated;
// speaker positions are returned in the engine frame (z forward); the MonoToAmbisonic direction
// goes to the encoder unchanged.
KYRA_API kyrResult kyrAudio_CreateAmbisonicStream(kyrAudioContext Context, int SampleRate,
                                                  int AudioBufferLength, kyrAudioAmbisonicFormat format,
                                                  int order, kyrAudioAmbisonicStream* pAmbisonicStream);
KYRA_API kyrResult kyrAudio_ResetAmbisonicStream(kyrAudioAmbisonicStream AmbisonicStream);
KYRA_API kyrResult kyrAudio_DestroyAmbisonicStream(kyrAudioAmbisonicStream AmbisonicStream);
// Decodes NumSamples frames (at most the stream's AudioBufferLength; exactly the context's block
// length in the spherical-harmonic layout) into NumSamples interleaved stereo frames.
KYRA_API kyrResult kyrAudio_ProcessAmbisonicStreamInterleaved(kyrAudioContext Context,
                                                              kyrAudioAmbisonicStream AmbisonicStream,
                                                              const float* Src, float* Dst, int NumSamples);
KYRA_API kyrResult kyrAudio_SetAmbisonicOrientation(kyrAudioAmbisonicStream AmbisonicStream,
                                                    float LookDirectionX, float LookDirectionY,
                                                    float LookDirectionZ, float UpDirectionX,
                                                    float UpDirectionY, float UpDirectionZ);
KYRA_API kyrResult kyrAudio_GetAmbisonicOrientation(kyrAudioAmbisonicStream AmbisonicStream,
                                                    float* pLookDirectionX, float* pLookDirectionY,
                                                    float* pLookDirectionZ, float* pUpDirectionX,
                                                    float* pUpDirectionY, float* pUpDirectionZ);
KYRA_API kyrResult kyrAudio_SetAmbisonicSpeakerLayout(kyrAudioAmbisonicStream AmbisonicStream,
                                                      kyrAudioAmbisonicSpeakerLayout Layout);
KYRA_API kyrResult kyrAudio_GetAmbisonicSpeakerLayout(kyrAudioAmbisonicStream AmbisonicStream,
                                                      kyrAudioAmbisonicSpeakerLayout* Layout);
KYRA_API kyrResult kyrAudio_GetAmbisonicSpeakerCount(kyrAudioAmbisonicStream AmbisonicStream, int* Count);
KYRA_API kyrResult kyrAudio_GetAmbisonicSpeakerPosition(kyrAudioAmbisonicStream AmbisonicStream,
                                                        int SpeakerIndex, float* PositionX, float* PositionY,
                                                        float* PositionZ);
KYRA_API kyrResult kyrAudio_MonoToAmbisonic(const float* InMono, float DirectionX, float DirectionY,
                                            float DirectionZ, kyrAudioAmbisonicFormat Format,
                                            int AmbisonicOrder, float* OutAmbisonic, int NumSamples);
// Blends four interleaved stereo renders made facing forward (-z), right (+x), back and left by
// the horizontal look direction (public frame); LookDirectionY is not used.
KYRA_API kyrResult kyrAudio_ProcessQuadBinaural(const float* ForwardLR, const float* RightLR,
                                                const float* BackLR, const float* LeftLR,
                                                float LookDirectionX, float LookDirectionY,
                                                float LookDirectionZ, int NumSamples, float* Dst);

// Shared reverb: while per-source reverberation is off, the spatialize calls feed each source's
// dry block into one send; the mix, called once per block after them, convolves the send with the
// shared late reverb, adds the result to the destinations (ACInputBufferLength frames each, or
// twice that interleaved), clears the send and sets *OutStatus (may be null) to Working while the
// reverb sounds and Finished once its tail has run out (both in the block where it runs out).
// Refused with kyrError_SharedReverbDisabled unless late reverberation is on and per-source
// reverberation off. With a null DstRight, DstLeft holds interleaved stereo; the common body
// checks no pointers.
KYRA_API kyrResult kyrAudio_MixInSharedReverbLR(kyrAudioContext Context, uint32_t InFlags,
                                                uint32_t* OutStatus, float* DstLeft, float* DstRight);
KYRA_API kyrResult kyrAudio_MixInSharedReverbInterleaved(kyrAudioContext Context, uint32_t InFlags,
                                                         uint32_t* OutStatus, float* DstInterleaved);
KYRA_API kyrResult MixInSharedReverbInternal(kyrAudioContext Context, uint32_t InFlags, uint32_t* OutStatus,
                                             float* DstLeft, float* DstRight);
// Distance range (metres) over which sources feed the shared reverb; 0.25 to 250 in a new context.
KYRA_API kyrResult kyrAudio_SetSharedReverbRange(kyrAudioContext Context, float RangeMin, float RangeMax);
KYRA_API kyrResult kyrAudio_GetSharedReverbRange(kyrAudioContext Context, float* pRangeMin, float* pRangeMax);

// Headphones, head model and HRTF settings. They take effect at each source's next rendered block.
// Headphone model: None (a one-tap unit response, no correction), Vorn_INTERNAL0 to 2 (built-in
// 512-tap corrections) or Custom (the caller's response of 1 to 1024 taps at the current data set's
// rate, referenced, not copied: it must stay valid while selected, and changes to it take effect
// at the next render). Other models are refused and leave the current one in place.
KYRA_API kyrResult kyrAudio_SetHeadphoneModel(kyrAudioContext Context, kyrAudioHeadphones Model,
                                              const float* ImpulseResponse, int NumSamples);
KYRA_API kyrResult kyrAudio_GetHeadphoneModel(kyrAudioContext Context, kyrAudioHeadphones* pModel,
                                              const float** pImpulseResponse, int* pNumSamples);
// Sets the head radius (metres) and resets the rest of the head model to its defaults.
KYRA_API kyrResult kyrAudio_SetHeadRadius(kyrAudioContext Context, float HeadRadius);
KYRA_API kyrResult kyrAudio_GetHeadRadius(kyrAudioContext Context, float* HeadRadius);
// Checks the record's size (at least 4); writes nothing.
KYRA_API kyrResult kyrAudio_GetPrivateAPI(kyrAudioContext Context, kyrAudioPrivateAPI* Dst);
// Copies the inputs to the outputs (which may be the inputs) and counts the call: the correction
// itself is applied inside the render.
KYRA_API kyrResult kyrAudio_HeadphoneCorrection(kyrAudioContext Context, float* OutLeft, float* OutRight,
                                                const float* InLeft, const float* InRight, int NumSamples);
// For every source; a value outside the enumeration renders silence.
KYRA_API kyrResult kyrAudio_SetHRTFInterpolationMethod(kyrAudioContext Context,
                                                       kyrAudioHRTFInterpolationMethod interpMethod);
// The method of source 0.
KYRA_API kyrResult kyrAudio_GetHRTFInterpolationMethod(kyrAudioContext Context,
                                                       kyrAudioHRTFInterpolationMethod* pInterpolationMethod);
// HRTF data sets (KYRAudio_HRTFDataset.h). Registering copies the record into the next of 64 slots
// and writes its index; the arrays stay the caller's and must outlive the context. A registered
// record is used as given: its arrays must match what its header says. Loading reads a data set
// file (kept in memory for the life of the process once registered) and registers it. Selecting
// makes a registered set current. These three never log: 2001 for bad arguments or an unknown
// index, 2000 for an unreadable file or a full registry.
struct HRTFDataSet;
KYRA_API kyrResult kyrAudio_RegisterHRTFDataSet(kyrAudioContext Context, const struct HRTFDataSet* DataSet,
                                                int* Index);
KYRA_API kyrResult kyrAudio_LoadHRTFDataSet(kyrAudioContext Context, const char* Path, int* Index);
KYRA_API kyrResult kyrAudio_SetHRTFDataSetIndex(kyrAudioContext Context, int Index);
// Process-wide switches of the spherical-harmonic volumetric path (all contexts).
KYRA_API kyrResult kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(int Enabled);
KYRA_API kyrResult kyrAudio_SetHRTFSphericalHarmonicsOrder(int Order);
// Near-field distance of one source (metres, 1.0 in a new context).
KYRA_API kyrResult kyrAudio_SetNearFieldDistance(kyrAudioContext Context, int Sound, float dist);
// The source's last volumetric spherical-harmonic coefficients (order 8, 81 values) projected
// onto Coefficients (81 values): their dot product times 0.125; 0 before any volumetric render.
KYRA_API kyrResult kyrAudio_CalculateSphericalHarmonicProjection(kyrAudioContext Context, int Sound,
                                                                 const float* Coefficients, float* Intensity);

// Room estimation from the application's ray casts. The callback is called on the thread of
// kyrAudio_UpdateRoomModel, ten times per update, never under the context lock; the room it
// estimates replaces the context's box room (and the box-room setter replaces it in turn).
// Dimensions are width, height, depth; the six coefficients come in the order right, left, up,
// down, front, back (not the order of the box-room record); positions, hit points and normals are
// in the public frame. Updates and hit reads must come from one thread at a time.
KYRA_API kyrResult kyrAudio_AssignRaycastCallback(kyrAudioContext Context, KYRA_RAYCAST_CALLBACK callback);
KYRA_API kyrResult kyrAudio_UpdateRoomModel(kyrAudioContext Context);
KYRA_API kyrResult kyrAudio_GetRoomDimensions(kyrAudioContext Context, float* roomDimensions,
                                              float* reflectionsCoefs, kyrVector3f* position);
// Copies up to 2048 cached rays (the cache size); entries of a longer array beyond it are left alone.
KYRA_API kyrResult kyrAudio_GetRaycastHits(kyrAudioContext Context, kyrVector3f* points, kyrVector3f* normals,
                                           int length);

// Spectrum analyzers, independent of any context; no function takes a lock and the calls on one
// analyzer must not overlap. WindowLength is a multiple of 32 up to 1048576 whose quotient by 32 has
// no prime factor above 5; 0 <= Overlap < WindowLength. Spectra hold WindowLength / 2 bins: the
// interleaved one bin-major (one magnitude per channel for each bin), the ambisonic one a magnitude
// per bin. Ambisonic coefficients are the (order + 1)^2 ambiX values of a direction given in the
// engine frame (z forward, no z negation), order = round(sqrt(ChannelCount)) - 1.
KYRA_API kyrResult kyrAudio_CreateSpectrumAnalyzer(int ChannelCount, int WindowLength, int Overlap,
                                                   kyrAudioSpectrumAnalyzer* pSpectrumAnalyzer);
KYRA_API kyrResult kyrAudio_DestroySpectrumAnalyzer(kyrAudioSpectrumAnalyzer SpectrumAnalyzer);
KYRA_API kyrResult kyrAudio_ResetSpectrumAnalyzer(kyrAudioSpectrumAnalyzer SpectrumAnalyzer);
KYRA_API kyrResult kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(
    kyrAudioSpectrumAnalyzer SpectrumAnalyzer, const float* Buffer, int LengthFrames);
KYRA_API kyrResult kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(kyrAudioSpectrumAnalyzer SpectrumAnalyzer,
                                                                   float* Spectrum);
KYRA_API kyrResult kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(
    kyrAudioSpectrumAnalyzer SpectrumAnalyzer, float DirectionX, float DirectionY, float DirectionZ,
    float* Coefs);
KYRA_API kyrResult kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(kyrAudioSpectrumAnalyzer SpectrumAnalyzer,
                                                                 const float* Coefs, float* Spectrum);
// The context's engine context (a KyrHQ::HRTFContext*), for the plug-in layer.
KYRA_API kyrResult kyrAudio_GetInternalContext(kyrAudioContext Context, void** InternalContext);

#endif
