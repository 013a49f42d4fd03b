// Real spherical-harmonic gains of one direction for ambisonic encoding and speaker decoding:
// ACN channel order, SN3D normalisation, no Condon-Shortley phase, computed in double precision.
// The azimuth runs counter-clockwise from forward towards the left, so first order reads
// (1, left, up, forward).
#ifndef KYRAUDIO_AMBICOEFGENERATOR_H
#define KYRAUDIO_AMBICOEFGENERATOR_H

#include <stdint.h>

namespace KYR_ZUB
{
class AmbiCoefGenerator
{
public:
    AmbiCoefGenerator() = default;
    ~AmbiCoefGenerator() { destroy(); }
    AmbiCoefGenerator(const AmbiCoefGenerator&) = delete;
    AmbiCoefGenerator& operator=(const AmbiCoefGenerator&) = delete;

    // Prepares (order + 1)^2 harmonics with angles 0, releasing the arrays of an earlier init.
    void init(int in_ambisonicOrder);
    // Releases the arrays; a new init makes the generator usable again. Safe to repeat.
    void destroy();

    int getNumberOfHarmonics() const { return numberOfHarmonics_; }
    // Degree n and signed index m of an ACN harmonic index (not range-checked).
    int getModeNumberN(int in_harmonicIndex) const { return modeNumberMatrix_[2 * in_harmonicIndex]; }
    int getModeNumberM(int in_harmonicIndex) const { return modeNumberMatrix_[2 * in_harmonicIndex + 1]; }

    // in_theta: azimuth; in_phi: elevation (pi/2 minus the polar angle), both in radians.
    void setThetaPhi(float in_theta, float in_phi);
    // Gain of one ACN channel, 0 to getNumberOfHarmonics() - 1, for the current angles.
    float getSphericalHarmonic(int in_harmonicIndex) const;

    static int64_t factorial(int64_t in_N);
    static int64_t doubleFactorial(int64_t in_N);
    // Associated Legendre function P_n^m(x) without the Condon-Shortley factor; a negative m
    // gives (-1)^m (n-m)!/(n+m)! P_n^|m|.
    static double calcAssociatedLegendre(int in_N, int in_M, double in_X);

private:
    void generateCoefficients();

    int ambisonicOrder_ = 0;
    int numberOfHarmonics_ = 0;
    double cosPhi_ = 0.0; // sin of the elevation: the cosine of the polar angle
    double theta_ = 0.0;
    int* modeNumberMatrix_ = nullptr;       // (n, m) per harmonic index
    double* normalisationCoeffs_ = nullptr; // SN3D factor per harmonic index
};
} // namespace KYR_ZUB

#endif
