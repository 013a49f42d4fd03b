// Ray tracing inside an axis-aligned box, the scene of room-estimation tests: where a ray from a
// point inside leaves the box, exactly on the face, and that face's normal pointing back inside.
#pragma once

#include <limits>

namespace kyrtest
{
inline void traceFromInside(const double origin[3], const double direction[3], const double centre[3],
                            const double size[3], double hit[3], double normal[3])
{
    double best = std::numeric_limits<double>::infinity();
    int axis = 0;
    double side = 1.0;
    for (int a = 0; a < 3; ++a)
    {
        if (direction[a] == 0.0) continue;
        const double s = direction[a] > 0 ? 1.0 : -1.0;
        const double t = (centre[a] + s * size[a] / 2 - origin[a]) / direction[a];
        if (t < best)
        {
            best = t;
            axis = a;
            side = s;
        }
    }
    for (int a = 0; a < 3; ++a)
    {
        hit[a] = origin[a] + best * direction[a];
        normal[a] = 0.0;
    }
    hit[axis] = centre[axis] + side * size[axis] / 2; // exactly on the face
    normal[axis] = -side;
}
} // namespace kyrtest
