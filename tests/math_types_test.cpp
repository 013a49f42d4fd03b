// Header-only math types against closed forms.
#include "Extras/KYR_Math.h"

#include <gtest/gtest.h>

using KYR::Matrix3f;
using KYR::Quatf;
using KYR::Vector3f;

TEST(MathTypes, CrossDotAndNormalise)
{
    const Vector3f x(1, 0, 0), y(0, 1, 0);
    const Vector3f z = x.cross(y);
    // x cross y giving +z fixes the sign convention of cross(); the opposite order would give -z.
    EXPECT_EQ(z, Vector3f(0, 0, 1));
    // The squares 9 + 16 + 144 add up to 169, whose root is 13.
    EXPECT_FLOAT_EQ(Vector3f(3, 4, 12).length(), 13.0f);
    // A zero vector has no direction and must stay zero.
    EXPECT_EQ(Vector3f().normalized(), Vector3f());
    EXPECT_FLOAT_EQ(Vector3f(0, 0, 5).normalized().z, 1.0f);
}

TEST(MathTypes, QuaternionRotationMatchesItsMatrix)
{
    // 90 degrees about +y takes +z to +x.
    const float h = std::sqrt(0.5f);
    // h is the sine and cosine of 45 degrees, half the angle.
    const Quatf q(0, h, 0, h);
    const Vector3f r = q.rotate(Vector3f(0, 0, 1));
    EXPECT_NEAR(r.x, 1.0f, 1e-6f);
    EXPECT_NEAR(r.z, 0.0f, 1e-6f);
    const Vector3f m = q.toMatrix() * Vector3f(0, 0, 1);
    EXPECT_NEAR(m.x, r.x, 1e-6f);
    EXPECT_NEAR(m.y, r.y, 1e-6f);
    EXPECT_NEAR(m.z, r.z, 1e-6f);
    // A rotation matrix times its transpose is the identity.
    const Matrix3f id = q.toMatrix() * q.toMatrix().transposed();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(id.M[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
}
