// Host plug-in common layer: one audio context for the whole process, a fixed pool of spatializer
// instances (one per engine source), a pool of nine ambisonic decoders, a list of instances whose
// tails are still draining, the room model last applied and a few scratch blocks, all in one static
// record. Hosts initialise the layer with their sample rate and block size and then work with pool
// instances; they never see the context unless they ask for it.
#ifndef HUX_GLOBAL_H
#define HUX_GLOBAL_H

#include "KYR_Audio.h"
#include "HUX_Utils.h"

#include <stdint.h>

// Spatializer pool size: one instance per engine source.
#if defined(KYR_PLATFORM_ANDROID)
#define HUX_MAX_SPATIALIZED_SOUNDS 32
#else
#define HUX_MAX_SPATIALIZED_SOUNDS 64
#endif
#define HUX_FIRST_ORDER_AMBISONIC_INSTANCES 8

struct HUXAmbisonicInstance;

// One pooled spatialized sound; entry i of the pool drives engine source i.
struct HUXSpatializerInstance
{
    enum CASContext : int32_t
    {
        CONTEXT_FREE_SOUND = -1,
        CONTEXT_MAIN = 0
    };

    int32_t cas_soundIndex;
    CASContext cas_useContext;
    int32_t cas_flags;
    void* cas_pInput;
    float cas_x, cas_y, cas_z;
    float cas_xPrev, cas_yPrev, cas_zPrev;
    float cas_gainPrev;
    int32_t cas_warningFlags;
    HUXAmbisonicInstance* cas_ambisonicInstance;
};

// One pooled ambisonic decoder.
struct HUXAmbisonicInstance
{
    kyrAudioAmbisonicStream as_Stream;
    int32_t as_BufferSize;
    bool as_inUse;

    // The two speaker layouts a host switches between: the cube of virtual speakers and the
    // spherical-harmonic decoder.
    KYRA_EXPORT static const int32_t VirtualSpeakerMode;
    KYRA_EXPORT static const int32_t VeltraAmbiMode;
};

// A box room as a host describes it.
struct HUXRoomModel
{
    bool rm_Enable;   // room modelling with early reflections
    bool rm_ReverbOn; // late reverberation (only together with rm_Enable)
    int32_t rm_ReflectionOrder;
    float rm_Dimensions[3];   // width, height, depth in metres
    float rm_ReflectionKs[6]; // left, right, up, down, behind, front
    float rm_SharedReverbRangeMin, rm_SharedReverbRangeMax;
};

// The layer's one static record.
struct HUXGlobalState
{
    float hux_FalloffNear, hux_FalloffFar;
    bool hux_SpatializationInitialized;
    kyrAudioContext hux_AudioContext;
    HUXSpatializerInstance hux_Sounds[HUX_MAX_SPATIALIZED_SOUNDS];
    HUXAmbisonicInstance hux_Ambisonics[HUX_FIRST_ORDER_AMBISONIC_INSTANCES];
    HUXAmbisonicInstance hux_Ambisonics2ndOrder;
    int32_t hux_TotalSpatializedSounds;
    int32_t hux_TotalCurrentlyUsedSpatializedSounds;
    int32_t hux_TotalCurrentlyUsedAmbisonicSounds;
    HUXSpatializerInstance* hux_DrainTail[HUX_MAX_SPATIALIZED_SOUNDS];
    float* hux_DrainTailLeft;
    float* hux_DrainTailRight;
    HUXRoomModel hux_CurrentRoomModel;
    int32_t hux_SampleRate, hux_BufferSize;
    float* hux_AmbisonicInChannels;  // one interleaved block of up to nine ambisonic channels
    float* hux_AmbisonicOutChannels; // one interleaved stereo block
};

// Read-only view of the layer's record, for the layer's own sources and tests (not exported).
const HUXGlobalState& huxGlobalState();
// Whether c is a taken pool entry while a context exists.
bool huxTakenWithContext(const HUXSpatializerInstance* c);

// Context.
KYRA_EXPORT kyrResult HUX_InitSpatializerContext(int sample_rate, int buffer_size, float reflectionsRangeMin,
                                                 float reflectionsRangeMax);
KYRA_EXPORT void HUX_DeleteSpatializerContext();
KYRA_EXPORT intptr_t GetGlobalAudioContext();

// Spatializer pool. Take hands out the first free entry, else gives up the instance parked in the
// lowest drain-tail slot; free accepts only taken pool entries (else 2001).
KYRA_EXPORT HUXSpatializerInstance* HUX_GetAvailableSpatializerInstance();
KYRA_EXPORT kyrResult HUX_FreeSpatializerInstance(HUXSpatializerInstance* c);
KYRA_EXPORT int HUX_CurrentUsedSpatializerInstanceCount();
KYRA_EXPORT int HUX_SpatializerInstanceToIndex(HUXSpatializerInstance* c);
KYRA_EXPORT HUXSpatializerInstance* HUX_IndexToSpatializerInstance(int index);
KYRA_EXPORT kyrResult HUX_ResetSpatializerInstance(HUXSpatializerInstance* c);

// Per-instance properties: 2001 for a null, foreign or free instance or without a context, else the
// interface's result. The frequency hint and the reflections switch change only the record's flag
// word, which HUX_SetAudioSourceFlags pushes to the engine.
KYRA_EXPORT kyrResult HUX_SetAudioSourceFlags(HUXSpatializerInstance* c);
KYRA_EXPORT kyrResult HUX_SetFrequencyHint(HUXSpatializerInstance* c, int hint);
KYRA_EXPORT kyrResult HUX_SetDisableReflectionsOnSound(HUXSpatializerInstance* c, bool disable);
KYRA_EXPORT kyrResult HUX_SetSoundPositionXYZ(HUXSpatializerInstance* c, float x, float y, float z,
                                              float globalScale);
KYRA_EXPORT kyrResult HUX_SetSoundPositionDAE(HUXSpatializerInstance* c, float distance, float azimuth,
                                              float elevation, float globalScale);
KYRA_EXPORT kyrResult HUX_SetAttenuation(HUXSpatializerInstance* c, float attenuation);
KYRA_EXPORT kyrResult HUX_SetAttenuationFixed(HUXSpatializerInstance* c, float attenuation);
KYRA_EXPORT kyrResult HUX_SetAttenuationInverseSquare(HUXSpatializerInstance* c);
KYRA_EXPORT kyrResult HUX_SetAttenuationRange(HUXSpatializerInstance* c, float near, float far);
KYRA_EXPORT kyrResult HUX_SetSourceRadius(HUXSpatializerInstance* c, float radius);

// Context-wide: listener (positions scaled, directions not) and the attenuation range of every source.
KYRA_EXPORT kyrResult HUX_SetListenerVectors(float xPos, float yPos, float zPos, float xForward,
                                             float yForward, float zForward, float xUp, float yUp, float zUp,
                                             float globalScale);
KYRA_EXPORT kyrResult HUX_SetFalloffRange(float near, float far);

// Spatialize one mono block of the layer's block size (null input: silence). Unless both gains are 1
// the output is ramped linearly from prevVol, one step per frame, stopping one step short of curVol.
KYRA_EXPORT kyrResult HUX_Spatialize(HUXSpatializerInstance* c, uint32_t InFlags, uint32_t* OutStatus,
                                     const float* in, float* outLeft, float* outRight, float curVol,
                                     float prevVol);
KYRA_EXPORT kyrResult HUX_SpatializeInterleaved(HUXSpatializerInstance* c, uint32_t InFlags,
                                                uint32_t* OutStatus, const float* in, float* out,
                                                float curVol, float prevVol);

// Drain tail: instances whose input has ended are parked (room modelling on) and their tails, times
// cas_gainPrev, added into the host's mix until the engine reports them finished.
KYRA_EXPORT float HUX_CalculateMaxTailSize();
KYRA_EXPORT kyrResult HUX_AddSpatializerInstanceToDrainTail(HUXSpatializerInstance* c);
KYRA_EXPORT kyrResult HUX_DrainTail(float* left, float* right);

// Room model: applies the box room, the two room switches and the shared reverb's range (room
// modelling on), or turns both switches off; the copy is kept either way.
KYRA_EXPORT void HUX_EnableEarlyReflections(const HUXRoomModel& rm);
KYRA_EXPORT int HUX_GetGlobalEarlyReflectionEnabled();
KYRA_EXPORT void HUX_SetHeadSize(float headSize);
KYRA_EXPORT kyrResult HUX_EnablePerSourceReverb(int enable);
KYRA_EXPORT kyrResult HUX_SetSharedReverbAttenuationRange(float near, float far);
// Adds one block of the shared reverb to the host's blocks; isProcessing (when given) tells whether
// the reverb still sounds. 2005 without a context.
KYRA_EXPORT kyrResult HUX_MixInSharedReverb(float* left, float* right, bool* isProcessing);
KYRA_EXPORT kyrResult HUX_MixInSharedReverbInterleaved(float* swizzledOut, bool* isProcessing);

// Ambisonic pool: eight first-order instances and one second-order one. A take resets the
// instance's stream; a free accepts only taken pool entries. The stream calls answer 2001 for a null
// instance and otherwise the interface's result, except reset and orientation, which answer 0.
KYRA_EXPORT kyrResult HUX_GetAvailableAmbisonicInstance(HUXAmbisonicInstance** asi, int order);
KYRA_EXPORT kyrResult HUX_FreeAmbisonicInstance(HUXAmbisonicInstance* asi);
KYRA_EXPORT kyrResult HUX_ResetAmbisonicInstance(HUXAmbisonicInstance* asi);
KYRA_EXPORT kyrResult HUX_SetAmbisonicSourceVectors(HUXAmbisonicInstance* asi, float xForward, float yForward,
                                                    float zForward, float xUp, float yUp, float zUp);
// One block of interleaved AmbiX channels (4 for order 1, 9 for order 2) to one interleaved stereo block.
KYRA_EXPORT kyrResult HUX_SpatializeAmbisonicInterleaved(HUXAmbisonicInstance* asi, const float* in,
                                                         float* out);
KYRA_EXPORT kyrResult HUX_SetAmbisonicSpeakerLayout(HUXAmbisonicInstance* asi, int LayoutIndex);
KYRA_EXPORT kyrResult HUX_GetAmbisonicSpeakerLayout(HUXAmbisonicInstance* asi, int* LayoutIndex);
KYRA_EXPORT kyrResult HUX_GetAmbisonicSpeakerCount(HUXAmbisonicInstance* asi, int* Count);
KYRA_EXPORT kyrResult HUX_GetAmbisonicSpeakerPosition(HUXAmbisonicInstance* asi, int SpeakerIndex,
                                                      float* PositionX, float* PositionY, float* PositionZ);

#endif
