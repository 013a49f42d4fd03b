// The room analyzer through the public interface: the application's raycast callback, room updates
// cast from the listener, the room in use and the cached ray hits, all crossing the interface with
// z negated; and a diagnostic read of a source's near-field values. The callback runs outside the
// context lock; the room is copied into the engine settings, and read back, under it, so a render
// on another thread never sees half of an update.
#include "KYR_Audio_Internal.h"

#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"

#include <algorithm>
#include <mutex>

namespace
{
// The engine frame and the public frame differ in the sign of z.
kyrVector3f toPublic(const KYR::Vector3f& v)
{
    return kyrVector3f{v.x, v.y, -v.z};
}
kyrVector3f toPublic(const kyrVector3f& v)
{
    return kyrVector3f{v.x, v.y, -v.z};
}

KyrHQ::HRTFContext& engineOf(kyrAudioContext Context)
{
    return *Context->PAVState->veltra_hq_context;
}
} // namespace

KYRA_API kyrResult kyrAudio_AssignRaycastCallback(kyrAudioContext Context, KYRA_RAYCAST_CALLBACK callback)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context));
    // Under the lock, so one render rebuild sees one frame for the room throughout.
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    engineOf(Context).roomAnalyzer.setRaycastCallback(callback);
    return 0;
}

KYRA_API kyrResult kyrAudio_UpdateRoomModel(kyrAudioContext Context)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context));
    KyrHQ::HRTFContext& engine = engineOf(Context);
    // Without a callback there is nothing to cast: the room stays as set.
    if (!engine.roomAnalyzer.isEnabled())
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    KYR::Vector3f listener;
    {
        std::lock_guard<kyrAudioLock> lock(Context->ACLock);
        listener = engine.listener.mPosition;
    }
    // A callback removed meanwhile leaves everything as it was.
    if (!engine.roomAnalyzer.updateRoom(listener)) return 0;
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    engine.settings.mRoom = engine.roomAnalyzer.currentRoom();
    return 0;
}

KYRA_API kyrResult kyrAudio_GetRoomDimensions(kyrAudioContext Context, float* roomDimensions,
                                              float* reflectionsCoefs, kyrVector3f* position)
{
    KYRA_CHECK(
        kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, roomDimensions && reflectionsCoefs && position));
    KyrHQ::Room room;
    {
        std::lock_guard<kyrAudioLock> lock(Context->ACLock);
        room = engineOf(Context).settings.mRoom;
    }
    std::copy(room.dimensions, room.dimensions + 3, roomDimensions);
    std::copy(room.reflectionCoefficients, room.reflectionCoefficients + WallMax, reflectionsCoefs);
    *position = toPublic(room.position);
    return 0;
}

KYRA_API kyrResult kyrAudio_GetRaycastHits(kyrAudioContext Context, kyrVector3f* points, kyrVector3f* normals,
                                           int length)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, points && normals));
    if (length <= 0) return 0;
    const KyrHQ::RoomAnalyzer& analyzer = engineOf(Context).roomAnalyzer;
    const int count = std::min(length, static_cast<int>(KyrHQ::RoomAnalyzer::kPOINT_CACHE_SIZE));
    const kyrVector3f* cachedPoints = analyzer.hitPoints();
    const kyrVector3f* cachedNormals = analyzer.hitNormals();
    for (int i = 0; i < count; ++i)
    {
        points[i] = toPublic(cachedPoints[i]);
        normals[i] = toPublic(cachedNormals[i]);
    }
    return 0;
}

KYRA_API kyrResult kyrAudio_GetHRTFEffectPrivateState(kyrAudioContext Context, int Sound,
                                                      KYRA_PrivateState_ID psid, float* pdest)
{
    KYRA_CHECK_SOURCE(pdest != nullptr);
    // Renders write these values under the lock.
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const KyrHQ::HRTFEffect& effect = *Context->PAVState->veltra_hq_effects[Sound];
    switch (psid)
    {
    case KYRA_PrivateState_ID::ILD_Left:
        *pdest = effect.mNFIlds[0];
        break;
    case KYRA_PrivateState_ID::ILD_Right:
        *pdest = effect.mNFIlds[1];
        break;
    case KYRA_PrivateState_ID::HDiff_Left:
        *pdest = effect.mNFDiffs[0];
        break;
    case KYRA_PrivateState_ID::HDiff_Right:
        *pdest = effect.mNFDiffs[1];
        break;
    default:
        *pdest = 0.0f;
        break;
    }
    return 0;
}
