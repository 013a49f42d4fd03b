// Exported library-wide settings of the FMOD integration: the room model, scale and bypass. They
// write the adapter's globals and re-apply the room, so a value given before start-up takes effect
// when the library starts.
#include "VeltraSpatializerFMOD.h"

#include "VeltraFMODSpatializer.h"

#include <cmath>

int32_t QEL_FMOD_SetEarlyReflectionsEnabled(int enabled)
{
    VeltraFMOD::changeRoom([&](HUXRoomModel& room) { room.rm_Enable = enabled != 0; });
    return 0;
}

int32_t QEL_FMOD_SetLateReverberationEnabled(int enabled)
{
    VeltraFMOD::changeRoom([&](HUXRoomModel& room) { room.rm_ReverbOn = enabled != 0; });
    return 0;
}

int32_t QEL_FMOD_SetGlobalScale(float scale)
{
    // Every position is multiplied by it; a scale that is not a number would make them all NaN.
    if (!std::isfinite(scale)) return kyrError_AudioInvalidParam;
    VeltraFMOD::setGlobalScale(scale);
    return 0;
}

int32_t QEL_FMOD_SetBypass(int Enabled)
{
    VeltraFMOD::setBypass(Enabled != 0);
    return 0;
}

int32_t QEL_FMOD_SetSimpleBoxRoomParameters(float Width, float Height, float Depth, float RefLeft,
                                            float RefRight, float RefUp, float RefDown, float RefBehind,
                                            float RefFront)
{
    VeltraFMOD::changeRoom(
        [&](HUXRoomModel& room)
        {
            room.rm_Dimensions[0] = Width;
            room.rm_Dimensions[1] = Height;
            room.rm_Dimensions[2] = Depth;
            const float ks[6] = {RefLeft, RefRight, RefUp, RefDown, RefBehind, RefFront};
            for (int i = 0; i < 6; ++i)
                room.rm_ReflectionKs[i] = ks[i];
        });
    return 0;
}
