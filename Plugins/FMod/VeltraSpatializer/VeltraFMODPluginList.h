// What FMOD discovers in this library: the plug-in list of three DSP effects, their description
// records, the parameter tables of each effect and the callbacks the descriptions point to.
#pragma once

#include "fmod_plugin_abi.h"

// Parameter indices of the spatializer effect.
enum
{
    // Values are positions in FMOD_QEL_dspparam, so a value inserted here needs its pointer at the
    // same place there, and it renumbers everything after it.
    QEL_PARAM_INDEX_SOUND_POSITION = 0,
    QEL_PARAM_INDEX_REFLECTIONS_ENABLED,
    QEL_PARAM_INDEX_ATTENUATION_ENABLED,
    QEL_PARAM_INDEX_SOURCE_VOLUMETRIC_RADIUS,
    QEL_PARAM_INDEX_SOURCE_RANGE_MIN,
    QEL_PARAM_INDEX_SOURCE_RANGE_MAX,
    // Stays last: it equals the number of parameters, 6, and sets both the table's size and
    // numparameters.
    QEL_PARAM_INDEX_QEL_NUM_PARAMETERS
};

// Parameter indices of the ambisonics effect.
enum
{
    QEL_PARAM_INDEX_AMBISONIC_SOUND_POSITION = 0,
    // Non-zero selects HUXAmbisonicInstance::VirtualSpeakerMode and zero VeltraAmbiMode; the
    // published default is zero.
    QEL_PARAM_INDEX_AMBISONIC_VIRTUAL_SPEAKER_MODE,
    QEL_PARAM_INDEX_QELAMBISONIC_NUM_PARAMETERS
};

// Parameter indices of the spatial reverb effect.
enum
{
    QEL_GLOBALS_PARAM_INDEX_REFLECTION_ENGINE_ENABLED = 0,
    QEL_GLOBALS_PARAM_INDEX_REVERB_ENABLED,
    // Published from 0.001 to 1000 with default 1, so the range excludes zero.
    QEL_GLOBALS_PARAM_INDEX_GLOBAL_SCALE,
    QEL_GLOBALS_PARAM_INDEX_BYPASS_ALL,
    QEL_GLOBALS_PARAM_INDEX_ROOM_WIDTH,
    QEL_GLOBALS_PARAM_INDEX_ROOM_HEIGHT,
    QEL_GLOBALS_PARAM_INDEX_ROOM_LENGTH,
    QEL_GLOBALS_PARAM_INDEX_REF_LEFT,
    QEL_GLOBALS_PARAM_INDEX_REF_RIGHT,
    QEL_GLOBALS_PARAM_INDEX_REF_UP,
    QEL_GLOBALS_PARAM_INDEX_REF_DOWN,
    QEL_GLOBALS_PARAM_INDEX_REF_NEAR,
    QEL_GLOBALS_PARAM_INDEX_REF_FAR,
    // Has the same display name as the spatializer's minimum range but a record of its own, so
    // effect and index, not the name, tell them apart.
    QEL_GLOBALS_PARAM_INDEX_REVERB_RANGE_MIN,
    QEL_GLOBALS_PARAM_INDEX_REVERB_RANGE_MAX,
    QEL_GLOBALS_PARAM_INDEX_NUM_PARAMETERS
};

extern "C"
{
    // Discovery: fill the parameter records (once) and answer the list or the spatializer alone.
    F_EXPORT FMOD_PLUGINLIST* F_CALL FMODGetPluginDescriptionList();
    // Fills the spatializer's records only; those of the other two effects stay zero until the
    // list is asked for.
    F_EXPORT FMOD_DSP_DESCRIPTION* F_CALL FMODGetDSPDescription();

    // The descriptions are complete at load, but the parameter records they lead to are zero until
    // discovery has filled them, so code that reads these symbols directly has to call
    // FMODGetPluginDescriptionList first.
    F_EXPORT extern FMOD_DSP_DESCRIPTION FMOD_QEL_Desc;
    F_EXPORT extern FMOD_DSP_DESCRIPTION FMOD_QELAmbisonic_Desc;
    F_EXPORT extern FMOD_DSP_DESCRIPTION FMOD_QELGlobals_Desc;
    F_EXPORT extern FMOD_DSP_PARAMETER_DESC* FMOD_QEL_dspparam[QEL_PARAM_INDEX_QEL_NUM_PARAMETERS];
    F_EXPORT extern FMOD_DSP_PARAMETER_DESC*
        FMOD_QELAmbisonic_dspparam[QEL_PARAM_INDEX_QELAMBISONIC_NUM_PARAMETERS];
    F_EXPORT extern FMOD_DSP_PARAMETER_DESC* FMOD_QELGlobals_dspparam[QEL_GLOBALS_PARAM_INDEX_NUM_PARAMETERS];

    // The spatializer's value getters: exported, but not entered in its description.
    F_EXPORT FMOD_RESULT F_CALL FMOD_QEL_dspgetparamfloat(FMOD_DSP_STATE* dsp_state, int index, float* value,
                                                          char* valuestr);
    F_EXPORT FMOD_RESULT F_CALL FMOD_QEL_dspgetparamint(FMOD_DSP_STATE* dsp_state, int index, int* value,
                                                        char* valuestr);
    F_EXPORT FMOD_RESULT F_CALL FMOD_QEL_dspgetparambool(FMOD_DSP_STATE* dsp_state, int index,
                                                         FMOD_BOOL* value, char* valuestr);
}

// Spatializer callbacks.
FMOD_RESULT F_CALL FMOD_QEL_dspcreate(FMOD_DSP_STATE* dsp_state);
FMOD_RESULT F_CALL FMOD_QEL_dsprelease(FMOD_DSP_STATE* dsp_state);
FMOD_RESULT F_CALL FMOD_QEL_dspreset(FMOD_DSP_STATE* dsp_state);
FMOD_RESULT F_CALL FMOD_QEL_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                       const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                       FMOD_DSP_BUFFER_ARRAY* outbufferarray, FMOD_BOOL inputsidle,
                                       FMOD_DSP_PROCESS_OPERATION op);
// By the published types, the float setter serves indices 3 to 5, the bool setter 1 and 2, and the
// data setter 0.
FMOD_RESULT F_CALL FMOD_QEL_dspsetparamfloat(FMOD_DSP_STATE* dsp_state, int index, float value);
FMOD_RESULT F_CALL FMOD_QEL_dspsetparamint(FMOD_DSP_STATE* dsp_state, int index, int value);
FMOD_RESULT F_CALL FMOD_QEL_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value);
FMOD_RESULT F_CALL FMOD_QEL_dspsetparamdata(FMOD_DSP_STATE* dsp_state, int index, void* data,
                                            unsigned int length);
FMOD_RESULT F_CALL FMOD_QEL_dspgetparamdata(FMOD_DSP_STATE* dsp_state, int index, void** data,
                                            unsigned int* length, char* valuestr);

// Ambisonics callbacks.
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspcreate(FMOD_DSP_STATE* dsp_state);
// Gives the pooled stream back and clears plugindata, so a later callback on this state finds no
// instance.
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dsprelease(FMOD_DSP_STATE* dsp_state);
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspreset(FMOD_DSP_STATE* dsp_state);
// Without bypass, the query pass answers silence for idle input or a channel count other than 4 or
// 6, and otherwise sets stereo output, which the perform pass then demands or returns
// FMOD_ERR_DSP_FORMAT. A length above the context block is split: 1200 frames with a block of 512
// are decoded as 512, 512 and 176.
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                                const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                FMOD_DSP_BUFFER_ARRAY* outbufferarray, FMOD_BOOL inputsidle,
                                                FMOD_DSP_PROCESS_OPERATION op);
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value);
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspgetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL* value,
                                                     char* valuestr);
// Negates each z, turning a forward of (0, 0, 1) into (0, 0, -1), the layer's straight ahead. A
// call also updates the layer's listener, which is not tied to this instance, when the state
// yields one.
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspsetparamdata(FMOD_DSP_STATE* dsp_state, int index, void* data,
                                                     unsigned int length);

// Spatial reverb callbacks (no release and no reset: every instance shares the global state).
FMOD_RESULT F_CALL FMOD_QELGlobals_dspcreate(FMOD_DSP_STATE* dsp_state);
FMOD_RESULT F_CALL FMOD_QELGlobals_dspprocess(FMOD_DSP_STATE* dsp_state, unsigned int length,
                                              const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                              FMOD_DSP_BUFFER_ARRAY* outbufferarray, FMOD_BOOL inputsidle,
                                              FMOD_DSP_PROCESS_OPERATION op);
// Indices 0, 1 and 3 are published as bools and the other twelve as floats, which decides the
// setter FMOD calls.
FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparamfloat(FMOD_DSP_STATE* dsp_state, int index, float value);
FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparambool(FMOD_DSP_STATE* dsp_state, int index, FMOD_BOOL value);
