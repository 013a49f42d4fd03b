// Double-precision references for spherical-harmonic tests: directions, rotation matrices and the
// closed-form real spherical harmonics of degrees 0..2 (ACN order, SN3D, no Condon-Shortley sign).
#pragma once

#include "Extras/KYR_Math.h"

#include <cmath>
#include <random>

namespace kyrtest
{
struct Dir
{
    double x, y, z;
};

// Y[0..8] of a unit direction given in the ambisonic frame (x forward, y left, z up).
inline void sphericalHarmonicsOrder2(const Dir& d, double* Y)
{
    const double s3 = std::sqrt(3.0);
    Y[0] = 1.0;
    Y[1] = d.y;
    Y[2] = d.z;
    Y[3] = d.x;
    Y[4] = s3 * d.x * d.y;
    Y[5] = s3 * d.y * d.z;
    Y[6] = 0.5 * (3.0 * d.z * d.z - 1.0);
    Y[7] = s3 * d.x * d.z;
    Y[8] = 0.5 * s3 * (d.x * d.x - d.y * d.y);
}

struct Rot
{
    double m[3][3];
    Dir apply(const Dir& d) const
    {
        return {m[0][0] * d.x + m[0][1] * d.y + m[0][2] * d.z, m[1][0] * d.x + m[1][1] * d.y + m[1][2] * d.z,
                m[2][0] * d.x + m[2][1] * d.y + m[2][2] * d.z};
    }
    Dir transposedApply(const Dir& d) const
    {
        return {m[0][0] * d.x + m[1][0] * d.y + m[2][0] * d.z, m[0][1] * d.x + m[1][1] * d.y + m[2][1] * d.z,
                m[0][2] * d.x + m[1][2] * d.y + m[2][2] * d.z};
    }
    KYR::Matrix3f toFloat() const
    {
        KYR::Matrix3f f;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                f.M[i][j] = static_cast<float>(m[i][j]);
        return f;
    }
};

// Rodrigues: rotation by angle about an axis (normalised here).
inline Rot axisAngle(Dir a, double angle)
{
    const double n = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    a = {a.x / n, a.y / n, a.z / n};
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    return {{{t * a.x * a.x + c, t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y},
             {t * a.x * a.y + s * a.z, t * a.y * a.y + c, t * a.y * a.z - s * a.x},
             {t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, t * a.z * a.z + c}}};
}

inline Dir randomDirection(std::mt19937& rng)
{
    std::normal_distribution<double> g(0.0, 1.0);
    Dir d{g(rng), g(rng), g(rng)};
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return {d.x / n, d.y / n, d.z / n};
}

inline Rot randomRotation(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-3.14159265358979323846, 3.14159265358979323846);
    return axisAngle(randomDirection(rng), u(rng));
}
} // namespace kyrtest
