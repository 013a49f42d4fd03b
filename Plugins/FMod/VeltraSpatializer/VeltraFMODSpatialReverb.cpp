// The "Veltra Spatial Reverb" effect: mixes the shared reverb into a bus and carries the
// library-wide room settings.
#include "VeltraFMODPluginList.h"

FMOD_RESULT F_CALL FMOD_QELGlobals_dspcreate(FMOD_DSP_STATE*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELGlobals_dspprocess(FMOD_DSP_STATE*, unsigned int, const FMOD_DSP_BUFFER_ARRAY*,
                                              FMOD_DSP_BUFFER_ARRAY*, FMOD_BOOL, FMOD_DSP_PROCESS_OPERATION)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparamfloat(FMOD_DSP_STATE*, int, float)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QELGlobals_dspsetparambool(FMOD_DSP_STATE*, int, FMOD_BOOL)
{
    return FMOD_ERR_PLUGIN;
}
