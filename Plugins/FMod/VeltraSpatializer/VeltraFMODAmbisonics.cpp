// The "Veltra Ambisonics" effect: decodes a first-order sound field to binaural stereo.
#include "VeltraFMODPluginList.h"

FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspcreate(FMOD_DSP_STATE*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dsprelease(FMOD_DSP_STATE*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspreset(FMOD_DSP_STATE*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspprocess(FMOD_DSP_STATE*, unsigned int, const FMOD_DSP_BUFFER_ARRAY*,
                                                FMOD_DSP_BUFFER_ARRAY*, FMOD_BOOL, FMOD_DSP_PROCESS_OPERATION)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspsetparambool(FMOD_DSP_STATE*, int, FMOD_BOOL)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspgetparambool(FMOD_DSP_STATE*, int, FMOD_BOOL*, char*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELAmbisonic_dspsetparamdata(FMOD_DSP_STATE*, int, void*, unsigned int)
{
    return FMOD_ERR_PLUGIN;
}
