// Spherical-harmonic rotation helpers, checked against the closed-form real spherical harmonics
// of degrees 1 and 2 (ACN order, SN3D, no Condon-Shortley sign) in the ambisonic frame (x forward,
// y left, z up): for a rotation R and any direction d, Y(R d) must equal R_SH Y(d).
#include "KYRAudio_ConvolutionFilterAmbisonic.h"
#include "support/sh_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
using KyrHQ::AmbisonicChannelCounts;
using Matrix = KyrHQ::BlockDiagonalSparseMatrix<float, 3>;

using kyrtest::axisAngle;
using kyrtest::Dir;
using kyrtest::randomDirection;
using kyrtest::randomRotation;
using kyrtest::Rot;

// Y must have room for nine values, channels 0..8 in ACN order.
void sphericalHarmonics(const Dir& d, double* Y)
{
    kyrtest::sphericalHarmonicsOrder2(d, Y);
}

// Matrix product a b: applied to a direction, the result turns it by b first and then by a. The
// degenerate cases below rely on this order to tilt first and turn about the vertical axis
// afterwards.
Rot multiply(const Rot& a, const Rot& b)
{
    // Value-initialised to zero, because the inner loop adds into each element.
    Rot r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

// The SH rotation of the second-order route: Z(alpha) X90(-) Z(beta) X90(+) Z(gamma).
void eulerRoute(const KYR::Matrix3f& r, Matrix* result)
{
    // Holds alpha, beta and gamma in that order. Gamma's matrix stands rightmost in the product
    // and so acts first; the X90 pair around Z(beta) turns a rotation about the vertical axis into
    // one about the left-right axis.
    float angles[3];
    KyrHQ::calculateEulerAnglesZYZ(r, angles);
    // Each partial product gets a matrix of its own, so no multiplication writes into a matrix it
    // is still reading.
    Matrix z1(AmbisonicChannelCounts), xm(AmbisonicChannelCounts), z2(AmbisonicChannelCounts);
    Matrix xp(AmbisonicChannelCounts), z3(AmbisonicChannelCounts), t1(AmbisonicChannelCounts);
    Matrix t2(AmbisonicChannelCounts), t3(AmbisonicChannelCounts);
    KyrHQ::calculateAmbisonicRotationMatrixZ(2, angles[0], &z1);
    KyrHQ::calculateAmbisonicRotationMatrixX90(2, false, &xm);
    KyrHQ::calculateAmbisonicRotationMatrixZ(2, angles[1], &z2);
    KyrHQ::calculateAmbisonicRotationMatrixX90(2, true, &xp);
    KyrHQ::calculateAmbisonicRotationMatrixZ(2, angles[2], &z3);
    Matrix::multiply(z1, xm, &t1);
    Matrix::multiply(t1, z2, &t2);
    Matrix::multiply(t2, xp, &t3);
    Matrix::multiply(t3, z3, result);
}

// Largest |Y(R d) - R_SH Y(d)| over the given directions, channels 0..8.
double rotationError(const Matrix& sh, const Rot& r, const std::vector<Dir>& dirs)
{
    double worst = 0.0;
    for (const Dir& d : dirs)
    {
        double Y[9], YR[9];
        sphericalHarmonics(d, Y);
        sphericalHarmonics(r.apply(d), YR);
        for (int l = 0; l < 3; ++l)
        {
            // Degree l owns 2l + 1 channels starting at l * l, so degree 2 covers channels 4..8.
            // Degrees do not mix under rotation, which is why one block times its own stretch of Y
            // gives the rotated values.
            const int n = 2 * l + 1, f = l * l;
            const float* b = sh.block(l);
            for (int i = 0; i < n; ++i)
            {
                double v = 0.0;
                for (int k = 0; k < n; ++k)
                    v += b[i * n + k] * Y[f + k];
                worst = std::max(worst, std::fabs(v - YR[f + i]));
            }
        }
    }
    return worst;
}

std::vector<Dir> someDirections(std::mt19937& rng, int count)
{
    // The six axis directions come first, where many harmonics vanish and a misplaced block
    // element stands out. A count below six still returns these six.
    std::vector<Dir> dirs = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    while (static_cast<int>(dirs.size()) < count)
        dirs.push_back(randomDirection(rng));
    return dirs;
}

const Dir kX{1, 0, 0}, kY{0, 1, 0}, kZ{0, 0, 1};
const double kPi = 3.14159265358979323846;
} // namespace

TEST(BlockDiagonalSparseMatrix, LayoutAndBlockwiseProduct)
{
    Matrix a(AmbisonicChannelCounts), b(AmbisonicChannelCounts), c(AmbisonicChannelCounts);
    // Blocks of 1, 9 and 25 elements make 35, and they start at offsets 0, 1 and 10.
    ASSERT_EQ(a.mCapacity, 35);
    EXPECT_EQ(a.block(1) - a.mData, 1);
    EXPECT_EQ(a.block(2) - a.mData, 10);
    for (int i = 0; i < a.mCapacity; ++i)
        EXPECT_EQ(a.mData[i], 0.0f);
    for (int i = 0; i < 35; ++i)
    {
        // Small whole numbers, -3..3 and -5..5: a sum of at most five products stays within 75,
        // which float holds exactly, so the result can be compared without a tolerance.
        a.mData[i] = static_cast<float>(i % 7) - 3.0f;
        b.mData[i] = static_cast<float>((i * 5) % 11) - 5.0f;
    }
    Matrix::multiply(a, b, &c);
    // Reference: the full 9 x 9 matrices multiplied densely; off-block products must vanish.
    auto dense = [](const Matrix& m, int i, int j) -> double
    {
        // Finds the block that holds (i, j) and gives 0 between blocks. For (4, 5) that is degree
        // 2 with f = 4 and n = 5, so element 0 * 5 + 1 = 1.
        for (int l = 0; l < 3; ++l)
        {
            const int f = l * l, n = 2 * l + 1;
            if (i >= f && i < f + n && j >= f && j < f + n) return m.block(l)[(i - f) * n + (j - f)];
        }
        return 0.0;
    };
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
        {
            double v = 0.0;
            for (int k = 0; k < 9; ++k)
                v += dense(a, i, k) * dense(b, k, j);
            EXPECT_EQ(dense(c, i, j), v) << i << "," << j;
        }
}

TEST(AmbisonicRotation, VerticalAxisAndQuarterTurnsMatchClosedForm)
{
    std::mt19937 rng(7);
    const std::vector<Dir> dirs = someDirections(rng, 40);
    for (double angle : {0.0, 0.3, -1.2, kPi / 2, 2.5, kPi, -3.0})
    {
        Matrix z(AmbisonicChannelCounts);
        KyrHQ::calculateAmbisonicRotationMatrixZ(2, static_cast<float>(angle), &z);
        EXPECT_LT(rotationError(z, axisAngle(kZ, angle), dirs), 2e-6) << angle;
    }
    Matrix xp(AmbisonicChannelCounts), xm(AmbisonicChannelCounts);
    KyrHQ::calculateAmbisonicRotationMatrixX90(2, true, &xp);
    KyrHQ::calculateAmbisonicRotationMatrixX90(2, false, &xm);
    // The flag true stands for -90 degrees about the forward axis and false for +90, so the two
    // matrices undo each other.
    EXPECT_LT(rotationError(xp, axisAngle(kX, -kPi / 2), dirs), 2e-6);
    EXPECT_LT(rotationError(xm, axisAngle(kX, kPi / 2), dirs), 2e-6);
}

TEST(AmbisonicRotation, FirstOrderRotationLeavesHigherBlocksAlone)
{
    // Order 1 writes only the blocks of degrees 0 and 1.
    Matrix z(AmbisonicChannelCounts);
    KyrHQ::calculateAmbisonicRotationMatrixZ(1, 0.7f, &z);
    // The 25 elements of the degree 2 block must still hold the zeros the matrix was constructed
    // with.
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(z.block(2)[i], 0.0f);
    EXPECT_EQ(z.block(0)[0], 1.0f);
    // ACN orders degree 1 as y, z, x, so the first element maps y to y and equals the cosine of
    // the angle, about 0.765.
    EXPECT_FLOAT_EQ(z.block(1)[0], std::cos(0.7f));
}

TEST(AmbisonicRotation, EulerRouteRotatesSphericalHarmonicsAtRandomRotations)
{
    std::mt19937 rng(12345);
    const std::vector<Dir> dirs = someDirections(rng, 24);
    double worst = 0.0;
    for (int n = 0; n < 500; ++n)
    {
        const Rot r = randomRotation(rng);
        Matrix sh(AmbisonicChannelCounts);
        // The route gets the rotation rounded to float while the error is measured against the
        // double one, so the bound covers that rounding as well as the chained products.
        eulerRoute(r.toFloat(), &sh);
        worst = std::max(worst, rotationError(sh, r, dirs));
    }
    EXPECT_LT(worst, 2e-5);
}

TEST(AmbisonicRotation, EulerRouteHandlesDegenerateAndNearDegenerateAngles)
{
    struct Case
    {
        const char* name;
        Rot r;
        double tolerance;
        float beta; // expected beta, or NAN when not checked
    };
    // At beta 0 or pi, alpha and gamma turn about the same axis and only their sum or difference
    // is determined. The cosine of a 3e-4 tilt differs from 1 by 4.5e-8, less than one float step
    // below 1, so the two near-degenerate cases get a wider tolerance.
    const std::vector<Case> cases = {
        {"identity", axisAngle(kZ, 0.0), 1e-6, 0.0f},
        {"turn about the vertical axis", axisAngle(kZ, 1.1), 2e-6, 0.0f},
        {"half turn about the vertical axis", axisAngle(kZ, kPi), 2e-6, 0.0f},
        {"upside down about forward", axisAngle(kX, kPi), 2e-6, 3.1415927f},
        {"upside down about left", axisAngle(kY, kPi), 2e-6, 3.1415927f},
        {"upside down then turned", multiply(axisAngle(kZ, 0.8), axisAngle(kX, kPi)), 2e-6, 3.1415927f},
        {"tiny tilt", multiply(axisAngle(kZ, 0.4), axisAngle(kX, 3e-4)), 2e-3, NAN},
        {"tilt just short of upside down", multiply(axisAngle(kZ, -2.0), axisAngle(kY, kPi - 3e-4)), 2e-3,
         NAN},
        {"quarter tilt", axisAngle(kY, kPi / 2), 2e-6, NAN},
    };
    std::mt19937 rng(99);
    const std::vector<Dir> dirs = someDirections(rng, 24);
    for (const Case& c : cases)
    {
        const KYR::Matrix3f f = c.r.toFloat();
        float angles[3];
        KyrHQ::calculateEulerAnglesZYZ(f, angles);
        // NAN compares unequal to everything, itself included, so the unchecked cases have to skip
        // the comparison.
        if (!std::isnan(c.beta))
        {
            EXPECT_EQ(angles[1], c.beta) << c.name;
        }
        Matrix sh(AmbisonicChannelCounts);
        eulerRoute(f, &sh);
        EXPECT_LT(rotationError(sh, c.r, dirs), c.tolerance) << c.name;
    }
}

TEST(AmbisonicRotation, EulerAnglesOfTheIdentityAreZero)
{
    // Starts at 9 so that an angle left unwritten fails the check.
    float angles[3] = {9, 9, 9};
    KyrHQ::calculateEulerAnglesZYZ(KYR::Matrix3f::identity(), angles);
    EXPECT_EQ(angles[0], 0.0f);
    EXPECT_EQ(angles[1], 0.0f);
    EXPECT_EQ(angles[2], 0.0f);
}

TEST(AmbisonicRotation, CopyBufferScaledScalesBothParts)
{
    const KyrHQ::complex src[3] = {{1, -2}, {0.5f, 4}, {-3, 0}};
    KyrHQ::complex dst[4] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
    // Three elements are scaled into a buffer of four, so the last one must keep its 7. The second
    // becomes (0.5 * -2, 4 * -2) = (-1, -8).
    KyrHQ::copyBufferScaled(src, -2.0f, 3, dst);
    EXPECT_EQ(dst[0].re, -2.0f);
    EXPECT_EQ(dst[0].im, 4.0f);
    EXPECT_EQ(dst[1].re, -1.0f);
    EXPECT_EQ(dst[1].im, -8.0f);
    EXPECT_EQ(dst[2].re, 6.0f);
    EXPECT_EQ(dst[3].re, 7.0f);
}
