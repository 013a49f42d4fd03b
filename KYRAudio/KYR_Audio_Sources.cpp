// Source parameters: the setters and getters of one source's record. They only store values;
// the spatialize path hands them to the source's HRTF effect at its next rendered block. Every
// access holds the context lock, so a render never sees a half-written value.
#include "KYR_Audio_Internal.h"

#include "KYRAudio_HRTFEffect.h"

#include <cmath>
#include <cstring>
#include <mutex>

// The mode is copied with memcpy in both directions using the size of int32_t. An enumeration of
// another size would be copied partly or read past its end.
static_assert(sizeof(kyrAudioSourceAttenuationMode) == sizeof(int32_t), "modes travel as 32-bit integers");

namespace
{
// Largest magnitude of a fixed attenuation scale: 120 dB.
const float kMaximumFixedScale = 1e6f;

// False as soon as one value is an infinity or NaN, so a position is taken as a whole or not at
// all.
bool allFinite(float a, float b, float c)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}
} // namespace

// Stores the position as the caller gave it. Unlike the listener setters, this one doesn't negate
// z, so the record stays in the public frame.
KYRA_API kyrResult kyrAudio_SetAudioSourcePos(kyrAudioContext Context, int Sound, float X, float Y, float Z)
{
    KYRA_CHECK_SOURCE(true);
    // A non-finite position would reach the shared-reverb send of every source.
    if (!allFinite(X, Y, Z)) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    // The three coordinates change under one lock, so a reader gets either the old point or the
    // new one, not a mix.
    float* pos = Context->ACSources[Sound].AudioSourcePos;
    pos[0] = X;
    pos[1] = Y;
    pos[2] = Z;
    return 0;
}

// Returns the stored triple exactly as it was set, with no change of frame.
KYRA_API kyrResult kyrAudio_GetAudioSourcePos(kyrAudioContext Context, int Sound, float* pX, float* pY,
                                              float* pZ)
{
    KYRA_CHECK_SOURCE(pX && pY && pZ);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const float* pos = Context->ACSources[Sound].AudioSourcePos;
    *pX = pos[0];
    *pY = pos[1];
    *pZ = pos[2];
    return 0;
}

// Stores a unit direction and the cone angle in degrees, with 0 and 180 both allowed. A direction
// of (0, 3, 4) has length 5 and is stored as (0, 0.6, 0.8).
KYRA_API kyrResult kyrAudio_SetAudioSourceDirectionRESERVED(kyrAudioContext Context, int Sound, float VX,
                                                            float VY, float VZ, float ConeAngle)
{
    KYRA_CHECK_SOURCE(true);
    if (ConeAngle < 0.0f || ConeAngle > 180.0f)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    const float length = std::sqrt(VX * VX + VY * VY + VZ * VZ);
    // A vector this short has no dependable direction, and a zero one would divide by zero. It is
    // refused here, whereas the listener setter lets a zero vector through.
    if (length < 1e-5f) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    kyrAudioSource_& source = Context->ACSources[Sound];
    source.as_Dir[0] = VX / length;
    source.as_Dir[1] = VY / length;
    source.as_Dir[2] = VZ / length;
    source.as_ConeAngle = ConeAngle;
    return 0;
}

// The scale is checked whatever the mode, so a mode that has no use for it still needs a valid
// number. Negative scales are accepted down to -1e6.
KYRA_API kyrResult kyrAudio_SetAudioSourceAttenuationMode(kyrAudioContext Context, int Sound,
                                                          kyrAudioSourceAttenuationMode Mode,
                                                          float FixedScale)
{
    KYRA_CHECK_SOURCE(true);
    // A scale beyond 120 dB, or not a number at all, would fill the responses built from it with
    // infinities that outlive the call.
    if (!(std::fabs(FixedScale) <= kMaximumFixedScale))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    kyrAudioSource_& source = Context->ACSources[Sound];
    // Copied as bytes: Mode may hold a value outside the enumeration.
    std::memcpy(&source.AudioSourceAttenuationMode, &Mode, sizeof(int32_t));
    // Mode and scale are written under the same lock, so a render can't pair the new mode with the
    // old scale.
    source.AudioSourceAttenuation = FixedScale;
    return 0;
}

KYRA_API kyrResult kyrAudio_GetAudioSourceAttenuationMode(kyrAudioContext Context, int Sound,
                                                          kyrAudioSourceAttenuationMode* pMode,
                                                          float* pFixedScale)
{
    KYRA_CHECK_SOURCE(pMode && pFixedScale);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const kyrAudioSource_& source = Context->ACSources[Sound];
    // Copied as bytes like in the setter, so a value outside the enumeration comes back unchanged.
    std::memcpy(pMode, &source.AudioSourceAttenuationMode, sizeof(int32_t));
    *pFixedScale = source.AudioSourceAttenuation;
    return 0;
}

KYRA_API kyrResult kyrAudio_SetAudioSourceFlags(kyrAudioContext Context, int Sound, uint32_t Flags)
{
    KYRA_CHECK_SOURCE(true);
    // Time of arrival lets the source's effect render long responses: it grows first.
    kyrAudioResponseGrowth growth(*Context);
    std::unique_lock<kyrAudioLock> lock(Context->ACLock);
    kyrAudioResponseNeeds needs = kyrAudioCurrentResponseNeeds(*Context);
    needs.flagSource = Sound;
    needs.flagSourceFlags = Flags;
    if (!growth.grow(lock, needs)) return kyrError_AudioUnknown;
    Context->ACSources[Sound].AudioSourceFlags = Flags;
    return 0;
}

KYRA_API kyrResult kyrAudio_GetAudioSourceFlags(kyrAudioContext Context, int Sound, uint32_t* pFlags)
{
    KYRA_CHECK_SOURCE(pFlags != nullptr);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    *pFlags = Context->ACSources[Sound].AudioSourceFlags;
    return 0;
}

// The range goes through the same check as the shared reverb range, before the lock, so a refused
// pair leaves both stored ends alone. The two ends are then replaced together.
KYRA_API kyrResult kyrAudio_SetAudioSourceRange(kyrAudioContext Context, int Sound, float RangeMin,
                                                float RangeMax)
{
    KYRA_CHECK_SOURCE(true);
    KYRA_CHECK(kyrAudioCheckRange(KYRA_FUNCTION_ID, RangeMin, RangeMax));
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    kyrAudioSource_& source = Context->ACSources[Sound];
    source.AudioSourceRangeMin = RangeMin;
    source.AudioSourceRangeMax = RangeMax;
    return 0;
}

// Reads both ends under one lock, so they belong to the same call of the setter.
KYRA_API kyrResult kyrAudio_GetAudioSourceRange(kyrAudioContext Context, int Sound, float* pRangeMin,
                                                float* pRangeMax)
{
    KYRA_CHECK_SOURCE(pRangeMin && pRangeMax);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const kyrAudioSource_& source = Context->ACSources[Sound];
    *pRangeMin = source.AudioSourceRangeMin;
    *pRangeMax = source.AudioSourceRangeMax;
    return 0;
}

KYRA_API kyrResult kyrAudio_SetAudioSourceRadius(kyrAudioContext Context, int Sound, float Radius)
{
    KYRA_CHECK_SOURCE(true);
    // Has to come before the sign test: NaN isn't less than zero and would pass it. A radius of 0
    // is accepted.
    if (!std::isfinite(Radius)) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    // Negative radii get a message of their own that carries the value.
    if (Radius < 0.0f) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_RADIUS_NEGATIVE, Radius);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    Context->ACSources[Sound].AudioSourceRadius = Radius;
    return 0;
}

KYRA_API kyrResult kyrAudio_GetAudioSourceRadius(kyrAudioContext Context, int Sound, float* pRadius)
{
    KYRA_CHECK_SOURCE(pRadius != nullptr);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    *pRadius = Context->ACSources[Sound].AudioSourceRadius;
    return 0;
}

// Values out of range are clamped rather than refused, unlike in the other setters: a diameter of
// 250 is stored as 100 and one of -3 as 0.
KYRA_API kyrResult kyrAudio_SetAudioSourcePropertyf(kyrAudioContext Context, int Sound,
                                                    kyrAudioSourceProperty Property, float Value)
{
    KYRA_CHECK_SOURCE(true);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    kyrAudioSource_& source = Context->ACSources[Sound];
    switch (Property)
    {
    case kyrAudioSourceProperty_Diameter:
        source.AudioSourceDiameter = Value < 0.0f ? 0.0f : (Value > 100.0f ? 100.0f : Value);
        return 0;
    case kyrAudioSourceProperty_MaxSpeed:
        // The speed has a lower bound only; there is no upper limit as there is for the diameter.
        source.AudioSourceMaxSpeed = Value < 0.0f ? 0.0f : Value;
        return 0;
    default:
        // An unknown property changes nothing in the record.
        return kyrError_AudioInvalidParam;
    }
}

KYRA_API kyrResult kyrAudio_GetAudioSourcePropertyf(kyrAudioContext Context, int Sound,
                                                    kyrAudioSourceProperty Property, float* pValue)
{
    // A bad index is reported as an invalid parameter here.
    if (!Context || !Context->ACSources || !pValue || Sound < 0 || Sound >= Context->ACMaxNumSources)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const kyrAudioSource_& source = Context->ACSources[Sound];
    switch (Property)
    {
    case kyrAudioSourceProperty_Diameter:
        *pValue = source.AudioSourceDiameter;
        return 0;
    case kyrAudioSourceProperty_MaxSpeed:
        *pValue = source.AudioSourceMaxSpeed;
        return 0;
    // The output is set to 0 along with the error, so the caller doesn't read an uninitialized
    // value. When the check at the top refuses the call, the output isn't written.
    default:
        *pValue = 0.0f;
        return kyrError_AudioInvalidParam;
    }
}

// Clears the running state of a source, not its setup: position, direction, range, radius, flags,
// attenuation mode, diameter and speed limit all stay. The fixed attenuation scale does go back to
// 1.
KYRA_API kyrResult kyrAudio_ResetAudioSource(kyrAudioContext Context, int Sound)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context));
    if (Sound < 0 || Sound >= Context->ACMaxNumSources) return kyrError_AudioInvalidParam;
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    kyrAudioSource_& source = Context->ACSources[Sound];
    source.AudioSourceElevation = 0;
    source.AudioSourceAzimuth = 0;
    source.AudioSourceAttenuation = 1.0f;
    // The input position starts ahead of the output position by the context's delay length. With a
    // delay length of 256 they start at 256 and 0; with 0 both start at 0.
    source.AudioSourceDelayInputWritePosition = Context->ACDelayLength;
    source.AudioSourceDelayOutputWritePosition = 0;
    // The effect is reset under the same lock as the record, so a render that holds the lock can't
    // find one reset without the other.
    Context->PAVState->veltra_hq_effects[Sound]->reset();
    return 0;
}
