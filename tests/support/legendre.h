// Legendre polynomial P_l(z) by the three-term recurrence, a reference for spherical-harmonic tests.
#pragma once

namespace kyrtest
{
inline double legendre(int l, double z)
{
    double p0 = 1.0, p1 = z;
    if (l == 0) return p0;
    for (int k = 2; k <= l; ++k)
    {
        const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
    }
    return p1;
}
} // namespace kyrtest
