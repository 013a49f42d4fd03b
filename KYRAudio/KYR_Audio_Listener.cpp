// Listener, box room and feature switches of a context: the context-wide state every source's
// render reads. Listener vectors cross the interface with z negated (the public frame has z
// towards the back, the engine frame z forward).
#include "KYR_Audio_Internal.h"

#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_Profiler.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <mutex>

namespace
{
// Both ends are excluded. The value is used directly as an index into ACEnabled, so this test has
// to pass before either switch function touches the array.
bool isSwitch(kyrAudioEnable What)
{
    return What > kyrAudioEnable_None && What < kyrAudioEnable_COUNT;
}

// Out-of-range coefficients are refused before this; NaN passes the check and ends up as 0.
float limitReflection(float r)
{
    // Caps a coefficient at 0.95, so no stored wall reflects its full input: 1.0 is accepted and
    // becomes 0.95, while 0.5 stays 0.5.
    if (r > 0.95f) return 0.95f;
    if (r > 0.0f) return r;
    return 0.0f;
}

// Accepts 0 and 1 themselves. The room setter runs this over all six walls before it writes
// anything, so one bad wall leaves the whole room as it was.
bool reflectionAccepted(float r)
{
    return !(r < 0.0f || r > 1.0f);
}

// Writes the box room into the engine settings and tells the profiler of it as the caller gave
// it. Under the context lock.
void setRoom(kyrAudioContext_& context, const kyrAudioBoxRoomParameters& params)
{
    KyrHQ::Room& room = context.PAVState->veltra_hq_context->settings.mRoom;
    room.dimensions[0] = params.brp_Width;
    room.dimensions[1] = params.brp_Height;
    room.dimensions[2] = params.brp_Depth;
    room.reflectionCoefficients[WallRight] = limitReflection(params.brp_ReflectRight);
    room.reflectionCoefficients[WallLeft] = limitReflection(params.brp_ReflectLeft);
    room.reflectionCoefficients[WallUp] = limitReflection(params.brp_ReflectUp);
    room.reflectionCoefficients[WallDown] = limitReflection(params.brp_ReflectDown);
    room.reflectionCoefficients[WallForward] = limitReflection(params.brp_ReflectFront);
    room.reflectionCoefficients[WallBack] = limitReflection(params.brp_ReflectBehind);
    context.Profiler->SetRoomParams(params.brp_Depth, params.brp_Width, params.brp_Height,
                                    params.brp_ReflectLeft, params.brp_ReflectRight, params.brp_ReflectUp,
                                    params.brp_ReflectDown, params.brp_ReflectBehind,
                                    params.brp_ReflectFront);
}

// v scaled to unit length (unchanged when its length is 0), z negated.
KYR::Vector3f unitAcrossFrames(float x, float y, float z)
{
    const float length = std::sqrt(x * x + y * y + z * z);
    // A zero vector gets scale 1 instead of a division by zero. For example (0, 0, -2) has length
    // 2 and scale 0.5, and comes out as (0, 0, 1).
    const float scale = length > 0.0f ? 1.0f / length : 1.0f;
    return KYR::Vector3f(x * scale, y * scale, -z * scale);
}
} // namespace

// Turns a pose into three axis vectors and a position without needing a context or a lock. The
// formulas expect a unit quaternion: one of another length scales all three vectors by its squared
// length, so (0, 0, 0, 2) gives vectors of length 4. The identity (0, 0, 0, 1) gives Vx (1, 0, 0),
// Vy (0, 1, 0) and Vz (0, 0, -1).
KYRA_API kyrResult kyrAudio_GetTransformFromPose(const kyrPosef* Pose, float* Vx, float* Vy, float* Vz,
                                                 float* Pos)
{
    if (!Pose || !Vx || !Vy || !Vz || !Pos)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    const float x = Pose->Orientation.x, y = Pose->Orientation.y, z = Pose->Orientation.z;
    const float w = Pose->Orientation.w;
    // Columns of the rotation matrix of the quaternion, each with z negated.
    Vx[0] = w * w + x * x - y * y - z * z;
    Vx[1] = 2.0f * (x * y + w * z);
    Vx[2] = -(2.0f * (x * z - w * y));
    Vy[0] = 2.0f * (x * y - w * z);
    Vy[1] = w * w - x * x + y * y - z * z;
    Vy[2] = -(2.0f * (y * z + w * x));
    Vz[0] = 2.0f * (x * z + w * y);
    Vz[1] = 2.0f * (y * z - w * x);
    Vz[2] = -(w * w - x * x - y * y + z * z);
    // The position is copied with its z unchanged, unlike the axis vectors; the listener setter
    // applies the sign change for the engine.
    Pos[0] = Pose->Position.x;
    Pos[1] = Pose->Position.y;
    Pos[2] = Pose->Position.z;
    return 0;
}

KYRA_API kyrResult kyrAudio_Enable(kyrAudioContext Context, kyrAudioEnable What, int Enable)
{
    if (!Context || !isSwitch(What))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    kyrAudioResponseGrowth growth(*Context); // declared first: it frees after the lock is released
    std::unique_lock<kyrAudioLock> lock(Context->ACLock);
    // The switch holds Enable != 0; the profiler's viewer is shown Enable as the caller passed it.
    const bool on = Enable != 0;
    // The sources' effects grow before a switch lets them render long responses; a growth that
    // fails refuses the switch.
    kyrAudioResponseNeeds needs = kyrAudioCurrentResponseNeeds(*Context);
    if (What == kyrAudioEnable_SimpleRoomModeling) needs.reflections = on;
    if (What == kyrAudioEnable_LateReverberation) needs.lateReverberation = on;
    if (!growth.grow(lock, needs)) return kyrError_AudioUnknown;
    if (What == kyrAudioEnable_LateReverberation)
    {
        // Switching the shared reverb on (or off while off) starts it over with an empty send.
        if (!Context->ACEnabled[What].load(std::memory_order_relaxed))
        {
            kyrAudioClearSharedReverbSend(Context);
            if (Context->PAVState && Context->PAVState->veltra_hq_context)
                kyrAudioResetSharedReverb(*Context->PAVState->veltra_hq_context);
        }
        Context->ACEnabled[What].store(on, std::memory_order_release);
        if (Context->Profiler) Context->Profiler->SetLateReverberationEnabled(Enable);
        return 0;
    }
    Context->ACEnabled[What].store(on, std::memory_order_release);
    if (What == kyrAudioEnable_SimpleRoomModeling && Context->Profiler)
        Context->Profiler->SetReflectionEngineEnabled(Enable);
    return 0;
}

// Reads the atomic switch without taking the context lock, so a query doesn't wait for a render.
// The result is normalized to 0 or 1, whatever non-zero value was passed to enable it.
KYRA_API kyrResult kyrAudio_IsEnabled(kyrAudioContext Context, kyrAudioEnable What, int* pEnabled)
{
    if (!Context || !pEnabled || !isSwitch(What))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    *pEnabled = Context->ACEnabled[What].load(std::memory_order_acquire) ? 1 : 0;
    return 0;
}

KYRA_API kyrResult kyrAudio_SetSimpleBoxRoomParameters(kyrAudioContext Context,
                                                       const kyrAudioBoxRoomParameters* Params)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, Params != nullptr));
    if (Params->brp_Size != sizeof(kyrAudioBoxRoomParameters))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_PARAM_SIZE_INVALID);
    const float given[6] = {Params->brp_ReflectLeft, Params->brp_ReflectRight,  Params->brp_ReflectUp,
                            Params->brp_ReflectDown, Params->brp_ReflectBehind, Params->brp_ReflectFront};
    for (float r : given)
        if (!reflectionAccepted(r))
            return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_REFLECTION_OUT_OF_RANGE);

    // The shared reverb's response for the new room is built here, so the room's first sound is
    // heard with it.
    kyrAudioSharedReverbChange change(*Context);
    {
        std::lock_guard<kyrAudioLock> lock(Context->ACLock);
        setRoom(*Context, *Params);
        change.capture();
    }
    change.finish();
    return 0;
}

// Reads back the room in use, which may come from the room analyzer rather than from the setter.
// Coefficients set through the setter return capped, so 1.0 reads as 0.95.
KYRA_API kyrResult kyrAudio_GetSimpleBoxRoomParameters(kyrAudioContext Context,
                                                       kyrAudioBoxRoomParameters* Params)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, Params != nullptr));
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const KyrHQ::Room& room = Context->PAVState->veltra_hq_context->settings.mRoom;
    // The size is written here, not checked, so the caller needn't prepare the structure and can
    // hand it back to the setter.
    Params->brp_Size = sizeof(kyrAudioBoxRoomParameters);
    Params->brp_Width = room.dimensions[0];
    Params->brp_Height = room.dimensions[1];
    Params->brp_Depth = room.dimensions[2];
    Params->brp_ReflectRight = room.reflectionCoefficients[WallRight];
    Params->brp_ReflectLeft = room.reflectionCoefficients[WallLeft];
    Params->brp_ReflectUp = room.reflectionCoefficients[WallUp];
    Params->brp_ReflectDown = room.reflectionCoefficients[WallDown];
    Params->brp_ReflectFront = room.reflectionCoefficients[WallForward];
    Params->brp_ReflectBehind = room.reflectionCoefficients[WallBack];
    return 0;
}

KYRA_API kyrResult kyrAudio_SetListenerVectors(kyrAudioContext Context, float PositionX, float PositionY,
                                               float PositionZ, float ForwardX, float ForwardY,
                                               float ForwardZ, float UpX, float UpY, float UpZ)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context));
    // A listener that is not finite has no distance or direction to anything: every source's
    // render, and the shared reverb it feeds, would turn to NaN.
    const float given[9] = {PositionX, PositionY, PositionZ, ForwardX, ForwardY, ForwardZ, UpX, UpY, UpZ};
    for (float v : given)
        if (!std::isfinite(v)) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    const KYR::Vector3f position(PositionX, PositionY, -PositionZ);
    const KYR::Vector3f forward = unitAcrossFrames(ForwardX, ForwardY, ForwardZ);
    const KYR::Vector3f up = unitAcrossFrames(UpX, UpY, UpZ);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    Context->PAVState->veltra_hq_context->listener.setOrientation(position, forward, up);
    return 0;
}

KYRA_API kyrResult kyrAudio_GetListenerVectors(kyrAudioContext Context, float* PositionX, float* PositionY,
                                               float* PositionZ, float* ForwardX, float* ForwardY,
                                               float* ForwardZ, float* UpX, float* UpY, float* UpZ)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context,
                                    PositionX && PositionY && PositionZ && ForwardX && ForwardY && ForwardZ &&
                                        UpX && UpY && UpZ));
    // The locals take a consistent copy under the lock; the z signs are turned back and the
    // caller's memory is written after it is released.
    KYR::Vector3f position(0.0f, 0.0f, 0.0f), forward(0.0f, 0.0f, 0.0f), up(0.0f, 0.0f, 0.0f);
    {
        std::lock_guard<kyrAudioLock> lock(Context->ACLock);
        Context->PAVState->veltra_hq_context->listener.getOrientation(&position, &forward, &up);
    }
    *PositionX = position.x;
    *PositionY = position.y;
    *PositionZ = -position.z;
    *ForwardX = forward.x;
    *ForwardY = forward.y;
    *ForwardZ = -forward.z;
    *UpX = up.x;
    *UpY = up.y;
    *UpZ = -up.z;
    return 0;
}

KYRA_API kyrResult kyrAudio_SetListenerPoseStatef(kyrAudioContext Context, const kyrPoseStatef* PoseState)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, PoseState != nullptr));
    float vx[3], vy[3], vz[3], pos[3];
    kyrAudio_GetTransformFromPose(&PoseState->ThePose, vx, vy, vz, pos);
    // A pose that is not finite, or whose axes overflow, is refused here under this function's name.
    for (const float* v : {vy, vz, pos})
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(v[i]))
                return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    // Forward is the pose's third column and up its second; the vector setter negates z again.
    return kyrAudio_SetListenerVectors(Context, pos[0], pos[1], pos[2], vz[0], vz[1], vz[2], vy[0], vy[1],
                                       vy[2]);
}
