/* The plug-in's public header and our FMOD interface header compile as plain C. */
#include "VeltraSpatializerFMOD.h"
#include "fmod_plugin_abi.h"

static void ignoreRay(qelFmodVector3f origin, qelFmodVector3f direction, qelFmodVector3f* hitPoint,
                      qelFmodVector3f* hitNormal)
{
    (void)origin;
    (void)direction;
    (void)hitPoint;
    (void)hitNormal;
}

/* The declared types, as C sees them. */
int fmodHostCHeaderCheck(void)
{
    QEL_FMOD_RAYCAST_CALLBACK cb = ignoreRay;
    FMOD_DSP_PARAMETER_DESC d;
    d.type = FMOD_DSP_PARAMETER_TYPE_FLOAT;
    d.floatdesc.min = 0.0f;
    return cb != 0 && sizeof(qelFmodVector3f) == 12 && d.type == FMOD_DSP_PARAMETER_TYPE_FLOAT;
}
