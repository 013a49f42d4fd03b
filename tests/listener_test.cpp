// Listener pose and the mapping of world points into the listener's frame, against closed forms.
#include "KYRAudio_Listener.h"

#include <gtest/gtest.h>

#include <cmath>

using KYR::Vector3f;
using KyrHQ::Listener;

namespace
{
const double kPi = 3.14159265358979323846;

void expectNear(const Vector3f& a, const Vector3f& b, float tol = 1e-6f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}
} // namespace

TEST(Listener, StartsAtTheOriginLookingAlongZ)
{
    Listener l;
    EXPECT_EQ(l.mPosition, Vector3f(0, 0, 0));
    EXPECT_EQ(l.mOrientation, KYR::Matrix3f::identity());
    EXPECT_FALSE(l.mHasPosition);
    EXPECT_TRUE(l.mForceCentered);
    const Vector3f p(1.5f, -2.0f, 3.0f);
    EXPECT_EQ(l.transform(p, KyrHQ::ListenerTransformMode_Normal), p);
}

TEST(Listener, SetOrientationStoresNormalisedRowsAndTheirCrossProduct)
{
    struct Case
    {
        Vector3f forward, up, right;
    };
    const float s = std::sqrt(0.5f);
    const Case cases[] = {
        {{0, 0, 2}, {0, 3, 0}, {1, 0, 0}},   // straight ahead
        {{4, 0, 0}, {0, 1, 0}, {0, 0, -1}},  // turned to face +x: its right is -z
        {{0, 0, -1}, {0, 1, 0}, {-1, 0, 0}}, // turned round
        {{0, -1, 0}, {0, 0, 1}, {1, 0, 0}},  // looking down, top of the head forward
        {{1, 0, 1}, {0, 1, 0}, {s, 0, -s}},  // 45 degrees to the right
    };
    for (const Case& c : cases)
    {
        Listener l;
        l.mForceCentered = false;
        l.setOrientation(Vector3f(1, 2, 3), c.forward, c.up);
        EXPECT_TRUE(l.mHasPosition);
        EXPECT_FALSE(l.mForceCentered); // kept as it was
        expectNear(l.mOrientation.row(2), c.forward.normalized());
        expectNear(l.mOrientation.row(1), c.up.normalized());
        expectNear(l.mOrientation.row(0), c.right);
        Vector3f pos, fwd, up;
        l.getOrientation(&pos, &fwd, &up);
        EXPECT_EQ(pos, Vector3f(1, 2, 3));
        EXPECT_EQ(fwd, l.mOrientation.row(2));
        EXPECT_EQ(up, l.mOrientation.row(1));
        EXPECT_EQ(l.getRotationMatrix(), l.mOrientation);
    }
}

TEST(Listener, TransformPutsPointsIntoTheListenersFrame)
{
    // Listener at (1, 2, 3) turned by yaw about +y; a world point at bearing phi (from +z toward +x)
    // and distance d appears at bearing phi - yaw, same distance and height.
    for (double yawDeg : {0.0, 30.0, 90.0, -120.0, 180.0})
        for (double phiDeg : {0.0, 45.0, 100.0, -60.0})
        {
            const double yaw = yawDeg * kPi / 180, phi = phiDeg * kPi / 180;
            Listener l;
            const Vector3f at(1, 2, 3);
            l.setOrientation(at, Vector3f(float(std::sin(yaw)), 0, float(std::cos(yaw))), Vector3f(0, 1, 0));
            const float d = 2.5f, h = 0.7f;
            const Vector3f p = at + Vector3f(float(d * std::sin(phi)), h, float(d * std::cos(phi)));
            const Vector3f r = l.transform(p, KyrHQ::ListenerTransformMode_Normal);
            expectNear(r, Vector3f(float(d * std::sin(phi - yaw)), h, float(d * std::cos(phi - yaw))), 1e-5f);
        }
}

TEST(Listener, TransformModes)
{
    Listener l;
    // Facing +x: world +x is ahead, world -z is to the right.
    l.setOrientation(Vector3f(1, 2, 3), Vector3f(1, 0, 0), Vector3f(0, 1, 0));
    const Vector3f p(2, 2, 2);
    expectNear(l.transform(p, KyrHQ::ListenerTransformMode_Normal), Vector3f(1, 0, 1));
    expectNear(l.transform(p, KyrHQ::ListenerTransformMode_PositionOnly), Vector3f(1, 0, -1));
    expectNear(l.transform(p, KyrHQ::ListenerTransformMode_RotationOnly), Vector3f(-2, 2, 2));
    EXPECT_EQ(l.transform(p, static_cast<KyrHQ::ListenerTransformMode>(7)), p);
}

TEST(Listener, DegenerateVectors)
{
    // A zero forward leaves forward and right zero; points keep only their height.
    Listener l;
    l.setOrientation(Vector3f(0, 0, 0), Vector3f(0, 0, 0), Vector3f(0, 2, 0));
    EXPECT_EQ(l.mOrientation.row(2), Vector3f(0, 0, 0));
    EXPECT_EQ(l.mOrientation.row(0), Vector3f(0, 0, 0));
    EXPECT_EQ(l.transform(Vector3f(3, 4, 5), KyrHQ::ListenerTransformMode_Normal), Vector3f(0, 4, 0));

    // Up 60 degrees from forward is stored as given, normalised; right has length sin 60.
    Listener m;
    const float c = 0.5f, s = std::sqrt(3.0f) / 2;
    m.setOrientation(Vector3f(0, 0, 0), Vector3f(0, 0, 3), Vector3f(0, 2 * s, 2 * c));
    expectNear(m.mOrientation.row(1), Vector3f(0, s, c));
    EXPECT_NEAR(m.mOrientation.row(0).length(), s, 1e-6f);
    EXPECT_NEAR(m.mOrientation.row(1).dot(m.mOrientation.row(2)), c, 1e-6f);
}

TEST(Listener, ResetForgetsThePose)
{
    Listener l;
    l.setOrientation(Vector3f(4, 5, 6), Vector3f(1, 0, 0), Vector3f(0, 1, 0));
    l.mForceCentered = false;
    l.reset();
    EXPECT_EQ(l.mPosition, Vector3f(0, 0, 0));
    EXPECT_EQ(l.mOrientation, KYR::Matrix3f::identity());
    EXPECT_FALSE(l.mHasPosition);
    EXPECT_TRUE(l.mForceCentered);
}
