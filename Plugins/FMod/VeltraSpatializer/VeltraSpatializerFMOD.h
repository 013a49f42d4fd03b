/* Settings of the Veltra Spatializer FMOD plug-in that an application calls directly (not through
 * FMOD): start the library early, switch the room model, scale and bypass, reach the engine
 * context and drive the profiler. Results are 0 for success or a kyrAudioError code. Plain C. */
#ifndef VELTRA_SPATIALIZER_FMOD_H
#define VELTRA_SPATIALIZER_FMOD_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define QEL_FMOD_EXPORT __declspec(dllexport)
#else
#define QEL_FMOD_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C"
{
#endif

    typedef struct qelFmodVector3f_
    {
        float x, y, z;
    } qelFmodVector3f;

    typedef void (*QEL_FMOD_RAYCAST_CALLBACK)(qelFmodVector3f origin, qelFmodVector3f direction,
                                              qelFmodVector3f* hitPoint, qelFmodVector3f* hitNormal);

    /* Starts the library with this rate and block size unless it has started already; the first start
     * fixes both for the life of the process, so pass FMOD's own. */
    QEL_FMOD_EXPORT int32_t QEL_FMOD_Initialize(int SampleRate, int BufferLength);
    QEL_FMOD_EXPORT int32_t QEL_FMOD_SetEarlyReflectionsEnabled(int enabled);
    /* Late reverberation sounds only while early reflections are enabled too. */
    QEL_FMOD_EXPORT int32_t QEL_FMOD_SetLateReverberationEnabled(int enabled);
    /* World units to metres for every position pushed afterwards; not checked. */
    QEL_FMOD_EXPORT int32_t QEL_FMOD_SetGlobalScale(float scale);
    QEL_FMOD_EXPORT int32_t QEL_FMOD_SetBypass(int Enabled);
    QEL_FMOD_EXPORT int32_t QEL_FMOD_SetSimpleBoxRoomParameters(float Width, float Height, float Depth,
                                                                float RefLeft, float RefRight, float RefUp,
                                                                float RefDown, float RefBehind,
                                                                float RefFront);
    /* Writes the engine context to *InternalContext; refused (pointer untouched) before start-up. */
    QEL_FMOD_EXPORT int32_t QEL_FMOD_GetInternalContext(void** InternalContext);
    QEL_FMOD_EXPORT int32_t QEL_FMOD_SetProfilerEnabled(bool enabled);
    QEL_FMOD_EXPORT int32_t QEL_FMOD_SetProfilerPort(int port);
    /* Accepted and ignored: rooms are estimated from ray casts through kyrAudio_AssignRaycastCallback. */
    QEL_FMOD_EXPORT int32_t QEL_FMOD_AssignRaycastCallback(QEL_FMOD_RAYCAST_CALLBACK callback);

#ifdef __cplusplus
}
#endif

#endif /* VELTRA_SPATIALIZER_FMOD_H */
