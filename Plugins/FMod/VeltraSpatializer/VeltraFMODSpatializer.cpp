// The "Veltra Spatializer" effect: one binaural renderer per spatialized sound.
#include "VeltraFMODPluginList.h"

FMOD_RESULT F_CALL FMOD_QEL_dspcreate(FMOD_DSP_STATE*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dsprelease(FMOD_DSP_STATE*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dspreset(FMOD_DSP_STATE*)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dspprocess(FMOD_DSP_STATE*, unsigned int, const FMOD_DSP_BUFFER_ARRAY*,
                                       FMOD_DSP_BUFFER_ARRAY*, FMOD_BOOL, FMOD_DSP_PROCESS_OPERATION)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dspsetparamfloat(FMOD_DSP_STATE*, int, float)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dspsetparamint(FMOD_DSP_STATE*, int, int)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dspsetparambool(FMOD_DSP_STATE*, int, FMOD_BOOL)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dspsetparamdata(FMOD_DSP_STATE*, int, void*, unsigned int)
{
    return FMOD_ERR_PLUGIN;
}
FMOD_RESULT F_CALL FMOD_QEL_dspgetparamdata(FMOD_DSP_STATE*, int, void**, unsigned int*, char*)
{
    return FMOD_ERR_PLUGIN;
}

extern "C"
{
    FMOD_RESULT F_CALL FMOD_QEL_dspgetparamfloat(FMOD_DSP_STATE*, int, float*, char*)
    {
        return FMOD_ERR_PLUGIN;
    }
    FMOD_RESULT F_CALL FMOD_QEL_dspgetparamint(FMOD_DSP_STATE*, int, int*, char*)
    {
        return FMOD_ERR_PLUGIN;
    }
    FMOD_RESULT F_CALL FMOD_QEL_dspgetparambool(FMOD_DSP_STATE*, int, FMOD_BOOL*, char*)
    {
        return FMOD_ERR_PLUGIN;
    }
}
