// The listener of an engine context: its position and orientation in the engine frame (x right,
// y up, z forward) and the mapping of world points into the listener's own frame.
#ifndef KYRAUDIO_LISTENER_H
#define KYRAUDIO_LISTENER_H

#include "Extras/KYR_Math.h"

namespace KyrHQ
{
enum ListenerTransformMode
{
    ListenerTransformMode_Normal = 0,       // translate, then rotate
    ListenerTransformMode_PositionOnly = 1, // translate only
    ListenerTransformMode_RotationOnly = 2  // rotate only
};

class Listener
{
public:
    Listener();

    // Back to the origin looking along +z, no pose given, force-centred.
    void reset();

    // forward and up are normalised (a zero vector stays zero) and stored as rows 2 and 1; row 0
    // (right) is their cross product up x forward. Up is not made orthogonal to forward.
    void setOrientation(const KYR::Vector3<float>& position, const KYR::Vector3<float>& forward,
                        const KYR::Vector3<float>& up);
    // Writes the position, the forward row and the up row; the pointers are not checked.
    void getOrientation(KYR::Vector3<float>* pposition, KYR::Vector3<float>* pforward,
                        KYR::Vector3<float>* pup);

    // A world point in the listener's frame: x toward its right, y its up, z its forward.
    KYR::Vector3<float> transform(const KYR::Vector3<float>& position, ListenerTransformMode mode) const;

    KYR::Matrix3<float> getRotationMatrix() const { return mOrientation; }

    KYR::Vector3<float> mPosition;
    KYR::Matrix3<float> mOrientation; // rows: right, up, forward
    bool mHasPosition;
    bool mForceCentered; // the room is centred on the listener
};
} // namespace KyrHQ

#endif
