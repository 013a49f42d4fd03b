// The "Veltra Spatializer" effect's per-instance record, the library start-up shared by all three
// effects and the adapter's global settings.
#pragma once

#include "HUX_Global.h"
#include "Extras/KYR_Math.h"
#include "fmod_plugin_abi.h"

struct SharedReverbSettings
{
    bool enabled;
};

// Library-wide state of the adapter: the room model applied at start-up and by the reverb effect,
// and the reverb effect's two scratch blocks (one context block each, null until start-up).
struct GlobalState
{
    HUXRoomModel room;
    SharedReverbSettings reverb;
    float* scratchL;
    float* scratchR;
};

KYRA_EXPORT extern GlobalState gGlobalState;
KYRA_EXPORT extern float gGlobalScale; // world-units scale applied to every incoming position
KYRA_EXPORT extern bool gBypass;       // "Bypass All"
KYRA_EXPORT extern float gGain_dB;     // gain of every spatialized block

// Per-instance state of one spatializer DSP. FMOD's alloc callback supplies the memory and
// create() initialises it in place; the record owns only its pool instance.
struct VeltraSpatializer
{
    float ql_attenuationRangeMin;
    float ql_attenuationRangeMax;
    float ql_radius;
    bool ql_reflectionsEnabled;
    bool ql_attenuationEnabled;
    KYR::Vector3f ql_position; // as FMOD gave it: absolute, FMOD axes, unscaled
    KYR::Vector3f ql_lisetnerPosition;
    KYR::Vector3f ql_listenerForward;
    KYR::Vector3f ql_listenerUp;
    bool ql_inputHasFinished;
    bool ql_outputHasFinished;
    HUXSpatializerInstance* ql_Spatializer;

    // Starts the library once: the common layer's context, the room model and the scratch blocks.
    // Returns 0, or the common layer's error (2000 when no context could be made).
    static int globalInit(int SampleRate, int BufferLength);

    void create();
    void release();
    void reset();
    void setReflectionsEnabled(bool enabled);
    void setAttenuationEnabled(bool enabled);
    void setVolumetricRadius(float radius) { ql_radius = radius; }
    void setAttenuationRangeMin(float min) { ql_attenuationRangeMin = min; }
    void setAttenuationRangeMax(float max) { ql_attenuationRangeMax = max; }
    bool reflectionsEnabled() const { return ql_reflectionsEnabled; }
    bool attenuationEnabled() const { return ql_attenuationEnabled; }
    float volumetricRadius() const { return ql_radius; }
    float attenuationRangeMin() const { return ql_attenuationRangeMin; }
    float attenuationRangeMax() const { return ql_attenuationRangeMax; }
    void setInputFinished(bool b);
    bool inputFinished() const { return ql_inputHasFinished; }
    bool outputFinished() const { return ql_outputHasFinished; }
    bool hasStarted() const { return ql_Spatializer != nullptr; }
    void setAbsolutePosition(const KYR::Vector3f& pos);
    void setListenerVectors(const KYR::Vector3f& position, const KYR::Vector3f& forward,
                            const KYR::Vector3f& up);
    void attemptCreateContext();
    // Renders one context block of mono input (null: the tail only) into interleaved stereo.
    kyrResult process(const float* inbuffer, int channelCount, float* outbuffer);
};

namespace VeltraFMOD
{
// What start-up fixed: the context block size (0 before a successful start-up) and the adapter's
// scratch blocks, all allocated and zeroed at start-up so no perform pass allocates.
struct Scratch
{
    int contextBlock;
    float* monoIn;    // one block
    float* stereoOut; // two blocks
    float* ambiIn;    // four blocks (first-order interleaved)
    float* ambiOut;   // two blocks
};
const Scratch& scratch();

// Whether the spatialize calls need 16-byte aligned buffers for this context block.
bool blockNeedsAlignment(int frames);
bool isAligned(const void* p);

// FMOD's first listener; false (and `listener` untouched) unless FMOD answered FMOD_OK.
bool firstListener(FMOD_DSP_STATE* state, FMOD_3D_ATTRIBUTES& listener);
// The 3D attributes a data parameter carries, or null when the data is missing or too short.
const FMOD_DSP_PARAMETER_3DATTRIBUTES* attributesFrom(const void* data, unsigned int length);
// Sample rate and block size of FMOD's mixer, for the start-up at create.
void startFromState(FMOD_DSP_STATE* state);
} // namespace VeltraFMOD
