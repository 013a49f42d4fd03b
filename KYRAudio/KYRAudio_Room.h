// The box room of the image-source model and the room analyzer: its size, wall reflection gains,
// centre and orientation, and the order of its six walls.
#ifndef KYRAUDIO_ROOM_H
#define KYRAUDIO_ROOM_H

#include "Extras/KYR_Math.h"

// The six walls of the box room. A wall's axis is its index divided by 2; an even index is the
// positive side of that axis.
enum WallIndex
{
    WallInvalid = -1,
    WallRight = 0,   // +x
    WallLeft = 1,    // -x
    WallUp = 2,      // +y
    WallDown = 3,    // -y
    WallForward = 4, // +z
    WallBack = 5,    // -z
    WallMax = 6
};

namespace KyrHQ
{
struct Room
{
    float dimensions[3];             // width (x), height (y), depth (z), metres
    float reflectionCoefficients[6]; // wall reflection gains, indexed by WallIndex
    KYR::Vector3f position;          // centre of the box in world coordinates
    KYR::Matrix3f orientation;       // identity unless the room analyzer sets it
};
} // namespace KyrHQ

#endif
