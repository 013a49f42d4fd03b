// Exported entry points of the FMOD integration that reach the engine: early start-up, the engine
// context, the profiler and the raycast entry.
#include "VeltraSpatializerFMOD.h"

#include "VeltraFMODSpatializer.h"

int32_t QEL_FMOD_Initialize(int SampleRate, int BufferLength)
{
    return VeltraSpatializer::globalInit(SampleRate, BufferLength);
}

int32_t QEL_FMOD_GetInternalContext(void** InternalContext)
{
    return HUX_GetInternalContext(InternalContext);
}

int32_t QEL_FMOD_SetProfilerEnabled(bool enabled)
{
    return HUX_SetProfilerEnabled(enabled);
}

int32_t QEL_FMOD_SetProfilerPort(int port)
{
    return HUX_SetProfilerPort(port);
}

int32_t QEL_FMOD_AssignRaycastCallback(QEL_FMOD_RAYCAST_CALLBACK)
{
    return 0;
}
