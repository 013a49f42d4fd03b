/*
 * Computes real spherical-harmonic gains for one direction at a time. init() fills two tables
 * indexed by harmonic, the (n, m) pairs and their normalisation factors, which stay fixed until
 * the next init() or destroy(). setThetaPhi() then stores the direction, and
 * getSphericalHarmonic() multiplies the tabled factor by a Legendre value and an azimuth term. The
 * order init, set angles, read gains is therefore required, and one generator serves one direction
 * at a time.
 */
#include "AmbiCoefGenerator.h"

#include <math.h>
#include <stdlib.h>

namespace KYR_ZUB
{
void AmbiCoefGenerator::init(int in_ambisonicOrder)
{
    // Frees the tables of an earlier init before the pointers are overwritten.
    destroy();
    ambisonicOrder_ = in_ambisonicOrder;
    numberOfHarmonics_ = (in_ambisonicOrder + 1) * (in_ambisonicOrder + 1);
    modeNumberMatrix_ = new int[2 * static_cast<size_t>(numberOfHarmonics_)];
    normalisationCoeffs_ = new double[static_cast<size_t>(numberOfHarmonics_)];
    cosPhi_ = 0.0;
    theta_ = 0.0;
    generateCoefficients();
}

// Nulling the pointers lets a repeated call delete null, which does nothing. AmbisonicStream
// depends on this: it calls destroy() itself before the member's destructor does so again.
void AmbiCoefGenerator::destroy()
{
    delete[] modeNumberMatrix_;
    delete[] normalisationCoeffs_;
    modeNumberMatrix_ = nullptr;
    normalisationCoeffs_ = nullptr;
}

void AmbiCoefGenerator::setThetaPhi(float in_theta, float in_phi)
{
    theta_ = static_cast<double>(in_theta);
    cosPhi_ = sin(static_cast<double>(in_phi));
}

float AmbiCoefGenerator::getSphericalHarmonic(int in_harmonicIndex) const
{
    const int n = getModeNumberN(in_harmonicIndex);
    const int m = getModeNumberM(in_harmonicIndex);
    const int a = abs(m);
    // The sign of m only selects cosine or sine below, so the Legendre function receives |m|.
    // Index 1 has n = 1, m = -1 and factor 1, giving cos(elevation) * sin(theta).
    double g = normalisationCoeffs_[in_harmonicIndex] * calcAssociatedLegendre(n, a, cosPhi_);
    if (m > 0)
        g *= cos(static_cast<double>(a) * theta_);
    else if (m < 0)
        g *= sin(static_cast<double>(a) * theta_);
    return static_cast<float>(g);
}

// Arguments below 1 give 1, which covers 0!. The result fits 64 bits up to 20!; order 2 needs at
// most 4! = 24.
int64_t AmbiCoefGenerator::factorial(int64_t in_N)
{
    int64_t result = 1;
    for (int64_t k = in_N; k >= 1; --k)
        result *= k;
    return result;
}

// Multiplies every second number: 5 gives 15, and -1 gives the 1 that the n = 0 case needs.
int64_t AmbiCoefGenerator::doubleFactorial(int64_t in_N)
{
    int64_t result = 1;
    for (int64_t k = in_N; k >= 1; k -= 2)
        result *= k;
    return result;
}

double AmbiCoefGenerator::calcAssociatedLegendre(int in_N, int in_M, double in_X)
{
    const int n = abs(in_N);
    const int a = abs(in_M);
    // With n at least a, the recursion steps down by 1 and 2 until it meets one of the two closed
    // forms. For n = 2, a = 0 it yields (3x * x - 1) / 2.
    if (n < a) return 0.0;
    double p;
    if (n == a)
        p = pow(1.0 - in_X * in_X, static_cast<double>(n) / 2.0) *
            static_cast<double>(doubleFactorial(2 * n - 1));
    else if (n == a + 1)
        p = in_X * calcAssociatedLegendre(a, a, in_X) * static_cast<double>(2 * a + 1);
    else
        p = (static_cast<double>(2 * n - 1) * in_X * calcAssociatedLegendre(n - 1, a, in_X) -
             static_cast<double>(n + a - 1) * calcAssociatedLegendre(n - 2, a, in_X)) /
            static_cast<double>(n - a);
    if (in_M >= 0) return p;
    return pow(-1.0, static_cast<double>(a)) *
           (static_cast<double>(factorial(n - a)) / static_cast<double>(factorial(n + a))) * p;
}

void AmbiCoefGenerator::generateCoefficients()
{
    int n = 0, m = 0;
    for (int i = 0; i < numberOfHarmonics_; ++i)
    {
        modeNumberMatrix_[2 * i] = n;
        modeNumberMatrix_[2 * i + 1] = m;
        // The pairs run (0,0), (1,-1), (1,0), (1,1), (2,-2) and so on, so i = n * n + n + m. For i
        // = 4 the factor is sqrt(2 * 0! / 4!), about 0.289; delta drops the doubling when m is 0.
        const int a = abs(m);
        const double delta = m == 0 ? 1.0 : 0.0;
        normalisationCoeffs_[i] = sqrt((2.0 - delta) * static_cast<double>(factorial(n - a)) /
                                       static_cast<double>(factorial(n + a)));
        if (m + 1 > n)
        {
            n = n + 1;
            m = -n;
        }
        else
        {
            m = m + 1;
        }
    }
}
} // namespace KYR_ZUB
