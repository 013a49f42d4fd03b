// Plain math records of the public interface: vectors, quaternions and poses as C structs.
#ifndef KYR_CAPI_H
#define KYR_CAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kyrVector3f_
{
    float x, y, z;
} kyrVector3f;

// Unit quaternion; w is the scalar part.
typedef struct kyrQuatf_
{
    float x, y, z, w;
} kyrQuatf;

typedef struct kyrPosef_
{
    kyrQuatf Orientation;
    kyrVector3f Position;
} kyrPosef;

// Only ThePose is read by the library; the rest is carried for layout compatibility.
typedef struct kyrPoseStatef_
{
    kyrPosef ThePose;
    kyrVector3f AngularVelocity;
    kyrVector3f LinearVelocity;
    kyrVector3f AngularAcceleration;
    kyrVector3f LinearAcceleration;
    char pad0[4];
    double TimeInSeconds;
} kyrPoseStatef;

#ifdef __cplusplus
}
#endif

#endif
