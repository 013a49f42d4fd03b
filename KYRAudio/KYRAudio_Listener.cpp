/*
 * Keeps a listener pose as a position plus a row matrix and maps points with it. setOrientation
 * writes both parts and transform reads them; after reset, transform returns points unchanged in
 * each mode.
 */
#include "KYRAudio_Listener.h"

namespace KyrHQ
{
Listener::Listener() : mPosition(0.0f, 0.0f, 0.0f), mHasPosition(false), mForceCentered(true)
{
    mOrientation.setIdentity();
    reset();
}

void Listener::reset()
{
    mHasPosition = false;
    mForceCentered = true;
    mPosition = KYR::Vector3<float>(0.0f, 0.0f, 0.0f);
    mOrientation.setIdentity();
}

void Listener::setOrientation(const KYR::Vector3<float>& position, const KYR::Vector3<float>& forward,
                              const KYR::Vector3<float>& up)
{
    mPosition = position;
    const KYR::Vector3<float> f = forward.normalized();
    const KYR::Vector3<float> u = up.normalized();
    mOrientation.setRow(2, f);
    mOrientation.setRow(1, u);
    // With up (0, 1, 0) and forward (0, 0, 1) this gives (1, 0, 0), the identity pose; parallel
    // vectors give a zero row.
    mOrientation.setRow(0, u.cross(f));
    mHasPosition = true;
}

void Listener::getOrientation(KYR::Vector3<float>* pposition, KYR::Vector3<float>* pforward,
                              KYR::Vector3<float>* pup)
{
    *pposition = mPosition;
    *pforward = mOrientation.row(2);
    *pup = mOrientation.row(1);
}

KYR::Vector3<float> Listener::transform(const KYR::Vector3<float>& position, ListenerTransformMode mode) const
{
    switch (mode)
    {
    case ListenerTransformMode_Normal:
        // Subtract first: mPosition is in world coordinates, while the rows then project onto the
        // listener's axes.
        return mOrientation * (position - mPosition);
    case ListenerTransformMode_PositionOnly:
        return position - mPosition;
    case ListenerTransformMode_RotationOnly:
        return mOrientation * position;
    }
    return position;
}
} // namespace KyrHQ
