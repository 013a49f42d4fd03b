// Room estimation from ray casts: convergence to a box traced here, open space, the hit-share
// threshold, walking through a wall, and callbacks that answer nothing useful.
#include "KYRAudio_RoomAnalyzer.h"
#include "support/box_tracer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using KyrHQ::Room;
using KyrHQ::RoomAnalyzer;

namespace
{
// Size of the ring that stores ray hits. An update casts ten rays, so the ring starts to overwrite
// its oldest hits after kCache / 10 updates.
const int kCache = RoomAnalyzer::kPOINT_CACHE_SIZE;

// Sets every field the comparisons below read, with one coefficient shared by all walls and an
// identity orientation.
Room makeRoom(float w, float h, float d, float coef, KYR::Vector3f position)
{
    Room room;
    room.dimensions[0] = w;
    room.dimensions[1] = h;
    room.dimensions[2] = d;
    for (float& c : room.reflectionCoefficients)
        c = coef;
    room.position = position;
    room.orientation.setIdentity();
    return room;
}

// Compares floats exactly, without a tolerance, so even a tiny blend toward an estimate counts as
// a change. A NaN in either room also fails, because NaN never equals itself.
void expectSameRoom(const Room& a, const Room& b)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.dimensions[i], b.dimensions[i]) << i;
    for (int w = 0; w < WallMax; ++w)
        EXPECT_EQ(a.reflectionCoefficients[w], b.reflectionCoefficients[w]) << w;
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.orientation, b.orientation);
}

// Covers dimensions, coefficients and position; the orientation is not looked at.
bool isFinite(const Room& r)
{
    for (float v : r.dimensions)
        if (!std::isfinite(v)) return false;
    for (float v : r.reflectionCoefficients)
        if (!std::isfinite(v)) return false;
    return std::isfinite(r.position.x) && std::isfinite(r.position.y) && std::isfinite(r.position.z);
}

// Axis-aligned box in the engine frame, traced from the inside: the nearest face the ray leaves
// through, with the face's normal pointing back into the box.
struct TracedBox
{
    KYR::Vector3f centre;
    float size[3];
    int calls;
    KYR::Vector3f lastOrigin;
};
// Global because the raycast callback is a plain function that carries no user data. A test must
// fill it before its first update, and the listener must lie inside the box for the trace to hold.
TracedBox gBox;

void traceBox(kyrVector3f origin, kyrVector3f direction, kyrVector3f* hit, kyrVector3f* normal)
{
    ++gBox.calls;
    // The callback is called in the public frame, whose z axis points the other way from the
    // engine's. Negating z on the way in and again on the results keeps the box in engine
    // coordinates: a listener at engine z = -1.2 arrives as 1.2 and is stored as -1.2 again.
    gBox.lastOrigin = KYR::Vector3f(origin.x, origin.y, -origin.z);
    const double o[3] = {origin.x, origin.y, -origin.z};
    const double d[3] = {direction.x, direction.y, -direction.z};
    const double c[3] = {gBox.centre.x, gBox.centre.y, gBox.centre.z};
    const double size[3] = {gBox.size[0], gBox.size[1], gBox.size[2]};
    double p[3], n[3];
    kyrtest::traceFromInside(o, d, c, size, p, n);
    *hit = kyrVector3f{float(p[0]), float(p[1]), float(-p[2])};
    *normal = kyrVector3f{float(n[0]), float(n[1]), float(-n[2])};
}

// The point is far away but finite, so only the zero normal can mark this answer as a miss.
void missWithZeroNormal(kyrVector3f, kyrVector3f direction, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{direction.x * 1000, direction.y * 1000, direction.z * 1000};
    *normal = kyrVector3f{0, 0, 0};
}
// The point looks like a plausible hit. The normal is not exactly zero, but its components stay
// below 1e-5, so a test for exact zero would take this for a wall.
void missWithTinyNormal(kyrVector3f, kyrVector3f, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{5, 5, 5};
    *normal = kyrVector3f{1e-6f, -1e-6f, 9e-6f};
}
// Leaves both outputs as the caller set them, so the result depends on the analyzer giving them
// values before the call.
void writeNothing(kyrVector3f, kyrVector3f, kyrVector3f*, kyrVector3f*) {}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
void infinitePoint(kyrVector3f, kyrVector3f, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{kInf, -kInf, kInf};
    *normal = kyrVector3f{0, 1, 0};
}
// The infinities take the signs of the ray, so the point lies in the direction that was cast. A
// ray component of exactly zero gives NaN here, since 0 times infinity is NaN.
void infinitePointAlongRay(kyrVector3f, kyrVector3f d, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{d.x * kInf, d.y * kInf, d.z * kInf};
    *normal = kyrVector3f{-d.x, -d.y, -d.z};
}
// The reverse case: the point is finite, one unit along the direction, and only the normal is
// unusable.
void infiniteNormal(kyrVector3f, kyrVector3f d, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{d.x, d.y, d.z};
    *normal = kyrVector3f{kInf, -kInf, kInf};
}
void nanEverything(kyrVector3f, kyrVector3f, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{kNaN, kNaN, kNaN};
    *normal = kyrVector3f{kNaN, kNaN, kNaN};
}
} // namespace

TEST(RoomAnalyzer, FreshAnalyzer)
{
    RoomAnalyzer analyzer;
    EXPECT_FALSE(analyzer.isEnabled());
    const Room& r = analyzer.currentRoom();
    for (float v : r.dimensions)
        EXPECT_EQ(v, 0.0f);
    for (float v : r.reflectionCoefficients)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(r.position, KYR::Vector3f(0, 0, 0));
    EXPECT_EQ(r.orientation, KYR::Matrix3f::identity());
    for (int i = 0; i < kCache; ++i)
    {
        const kyrVector3f p = analyzer.hitPoints()[i], n = analyzer.hitNormals()[i];
        ASSERT_TRUE(p.x == 0 && p.y == 0 && p.z == 0 && n.x == 0 && n.y == 0 && n.z == 0) << i;
    }
    // Being enabled follows from having a callback alone; no room has been initialized here.
    analyzer.setRaycastCallback(traceBox);
    EXPECT_TRUE(analyzer.isEnabled());
    analyzer.setRaycastCallback(nullptr);
    EXPECT_FALSE(analyzer.isEnabled());
}

TEST(RoomAnalyzer, UpdateWithoutCallbackChangesNothing)
{
    RoomAnalyzer analyzer;
    const Room start = makeRoom(8, 3, 5, 0.25f, KYR::Vector3f(1, 2, 3));
    analyzer.initialize(start);
    for (int i = 0; i < 5; ++i)
        analyzer.updateRoom(KYR::Vector3f(0.5f, 0.5f, 0.5f));
    expectSameRoom(analyzer.currentRoom(), start);
    for (int i = 0; i < kCache; ++i)
        ASSERT_EQ(analyzer.hitPoints()[i].x, 0.0f) << i;

    // A single ray without a callback reads as a miss rather than calling through null.
    KYR::Vector3f hit(7, 7, 7), normal(7, 7, 7);
    // The outputs start at 7 so that zeros afterwards prove both were written, not merely left
    // alone.
    analyzer.raycastInternal(KYR::Vector3f(), KYR::Vector3f(1, 0, 0), &hit, &normal);
    EXPECT_EQ(hit, KYR::Vector3f(0, 0, 0));
    EXPECT_EQ(normal, KYR::Vector3f(0, 0, 0));
}

TEST(RoomAnalyzer, RandomDirectionsAreUnitVectors)
{
    for (int i = 0; i < 1000; ++i)
    {
        const float v = KyrHQ::randomValue(-3.0f, 5.0f);
        ASSERT_GE(v, -3.0f);
        ASSERT_LE(v, 5.0f);
        const KYR::Vector3f d = KyrHQ::randomDirection();
        ASSERT_NEAR(d.length(), 1.0f, 1e-5f) << i;
    }
}

TEST(RoomAnalyzer, ConvergesToATracedBox)
{
    struct Case
    {
        KYR::Vector3f centre;
        float size[3];
        KYR::Vector3f listener;
    };
    // Each listener stands inside its box, and off centre in the last two, so a room wrongly
    // centred on the listener would fail. The first box already has the starting dimensions, which
    // leaves the coefficients to show convergence.
    const Case cases[] = {
        {KYR::Vector3f(0, 0, 0), {8, 3, 5}, KYR::Vector3f(0, 0, 0)},
        {KYR::Vector3f(1, 0.5f, -2), {6, 3, 4}, KYR::Vector3f(0.5f, 0.2f, -1.2f)},
        {KYR::Vector3f(-10, 3, 20), {12, 4, 9}, KYR::Vector3f(-14, 2, 23)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "centre " << c.centre.x << "," << c.centre.y << "," << c.centre.z);
        gBox = TracedBox{c.centre, {c.size[0], c.size[1], c.size[2]}, 0, KYR::Vector3f()};
        RoomAnalyzer analyzer;
        analyzer.initialize(makeRoom(8, 3, 5, 0.25f, KYR::Vector3f()));
        analyzer.setRaycastCallback(traceBox);
        // Each update keeps 0.8 of the remaining difference, so after 300 the starting room has no
        // measurable share left. The 3000 rays must also fill the ring, because the loop over the
        // cache below checks every entry.
        const int updates = 300;
        for (int i = 0; i < updates; ++i)
            analyzer.updateRoom(c.listener);

        EXPECT_EQ(gBox.calls, 10 * updates);
        // The callback sees the origin in the public frame.
        EXPECT_EQ(gBox.lastOrigin, c.listener);
        const Room& r = analyzer.currentRoom();
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(r.dimensions[a], c.size[a], 1e-3f) << a;
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(r.position[a], c.centre[a], 1e-3f) << a;
        for (int w = 0; w < WallMax; ++w)
            EXPECT_NEAR(r.reflectionCoefficients[w], 0.97f, 1e-4f) << w;

        // The cache holds the hits in the engine frame, each on the box's surface.
        for (int i = 0; i < kCache; ++i)
        {
            const kyrVector3f p = analyzer.hitPoints()[i];
            const KYR::Vector3f q = KYR::Vector3f(p.x, p.y, p.z) - c.centre;
            // The largest offset from the centre, measured in half-sizes, is 1 on the surface,
            // less inside and more outside. In the 8 x 3 x 5 box a hit at (4, 0.6, 1) gives 1, 0.4
            // and 0.4, so 1.
            float outermost = 0;
            for (int a = 0; a < 3; ++a)
                outermost = std::fmax(outermost, std::fabs(q[a]) / (c.size[a] / 2));
            ASSERT_NEAR(outermost, 1.0f, 1e-4f) << i;
        }
    }
}

TEST(RoomAnalyzer, OpenSpaceReadsAs200MetreBox)
{
    const KYRA_RAYCAST_CALLBACK callbacks[] = {missWithZeroNormal, missWithTinyNormal, writeNothing};
    for (KYRA_RAYCAST_CALLBACK callback : callbacks)
    {
        RoomAnalyzer analyzer;
        const KYR::Vector3f listener(3, -1, 7);
        analyzer.initialize(makeRoom(8, 3, 5, 0.25f, KYR::Vector3f()));
        analyzer.setRaycastCallback(callback);

        // The first update moves a fifth of the way toward 200 x 200 x 200 around the listener.
        analyzer.updateRoom(listener);
        const Room& r = analyzer.currentRoom();
        // With all walls absent the target is 200 on each axis, so the first step gives 46.4, 42.4
        // and 44. The coefficients head for 0 in the same step: 0.8 * 0.25 = 0.2.
        const float expected[3] = {0.2f * 200 + 0.8f * 8, 0.2f * 200 + 0.8f * 3, 0.2f * 200 + 0.8f * 5};
        for (int a = 0; a < 3; ++a)
        {
            EXPECT_NEAR(r.dimensions[a], expected[a], 1e-4f) << a;
            EXPECT_NEAR(r.position[a], 0.2f * listener[a], 1e-5f) << a;
        }
        for (int w = 0; w < WallMax; ++w)
            EXPECT_NEAR(r.reflectionCoefficients[w], 0.2f, 1e-6f) << w;

        for (int i = 0; i < 200; ++i)
            analyzer.updateRoom(listener);
        for (int a = 0; a < 3; ++a)
        {
            EXPECT_NEAR(r.dimensions[a], 200.0f, 1e-3f) << a;
            EXPECT_NEAR(r.position[a], listener[a], 1e-4f) << a;
        }
        for (int w = 0; w < WallMax; ++w)
            EXPECT_NEAR(r.reflectionCoefficients[w], 0.0f, 1e-6f) << w;
    }
}

namespace
{
// Rays that favour the right wall (+x) most answer a hit on the plane x = 2 for `gHitsPerTen` of
// every ten such rays; every other ray misses.
int gHitsPerTen;
// Counts only the rays that favour the right wall, since the pattern of hits and misses runs over
// those. It has to restart at 0 for each case.
int gRightRays;
void partialRightWall(kyrVector3f, kyrVector3f d, kyrVector3f* hit, kyrVector3f* normal)
{
    *hit = kyrVector3f{0, 0, 0};
    *normal = kyrVector3f{0, 0, 0};
    const bool favoursRight = d.x > 0 && d.x >= std::fabs(d.y) && d.x >= std::fabs(d.z);
    if (!favoursRight) return;
    // With 3 hits per ten, rays 0, 1 and 2 of each ten hit and the next seven miss.
    if (gRightRays++ % 10 < gHitsPerTen)
    {
        // Stretches the ray until x reaches 2: direction (0.8, 0.6, 0) gives t = 2.5 and the hit
        // (2, 1.5, 0). The ray origin is ignored, so this holds only for a listener at the origin.
        const float t = 2.0f / d.x;
        *hit = kyrVector3f{2.0f, d.y * t, d.z * t};
        *normal = kyrVector3f{-1, 0, 0};
    }
}
} // namespace

TEST(RoomAnalyzer, WallNeedsMoreThanThirtyPercentOfItsRaysToHit)
{
    struct Case
    {
        int hitsPerTen;
        float expectedWidth; // right wall at +2 when present, else +100; left wall always at -100
    };
    // Exactly 30 percent must still count as no wall, which gives 100 + 100 = 200; 40 percent
    // counts as a wall, which gives 100 + 2 = 102.
    const Case cases[] = {{3, 200.0f}, {4, 102.0f}};
    for (const Case& c : cases)
    {
        gHitsPerTen = c.hitsPerTen;
        gRightRays = 0;
        RoomAnalyzer analyzer;
        analyzer.setRaycastCallback(partialRightWall);
        int checked = 0;
        // Stay within one pass of the ring so the counted rays are exactly the cached ones.
        for (int update = 0; update < kCache / 10 && checked < 5; ++update)
        {
            // Probing, estimating and blending are called separately here so that the share can be
            // checked before an estimate is made.
            analyzer.probeScene(KYR::Vector3f());
            // Judge only when the rays so far give the wall exactly its pattern's share.
            if (gRightRays == 0 || gRightRays % 10 != 0) continue;
            // Starting from an all-zero room makes one blending step equal 0.2 of the estimate: 40
            // for a width of 200, 20.4 for 102.
            analyzer.initialize(makeRoom(0, 0, 0, 0, KYR::Vector3f()));
            analyzer.estimateRoom(KYR::Vector3f());
            analyzer.interpolateToTargetRoom();
            EXPECT_NEAR(analyzer.currentRoom().dimensions[0], 0.2f * c.expectedWidth, 1e-4f)
                << c.hitsPerTen << " of ten after " << gRightRays << " rays";
            ++checked;
        }
        // The ray count may step over multiples of ten, so this makes sure the comparisons really
        // ran.
        EXPECT_EQ(checked, 5);
    }
}

TEST(RoomAnalyzer, WalkingThroughAWallTurnsItsHitsIntoMisses)
{
    gBox = TracedBox{KYR::Vector3f(0, 0, 0), {4, 3, 4}, 0, KYR::Vector3f()};
    RoomAnalyzer analyzer;
    analyzer.setRaycastCallback(traceBox);
    for (int i = 0; i < 50; ++i)
        analyzer.updateRoom(KYR::Vector3f());
    auto countRightWallHits = [&]
    {
        int n = 0;
        // Adds 1 for each cached normal that points from the right wall back into the box. The
        // exact comparison works because the box is axis-aligned, and a miss has a zero normal.
        for (int i = 0; i < kCache; ++i)
            n += analyzer.hitNormals()[i].x == -1.0f;
        return n;
    };
    // Without right-wall hits to begin with, the zero count at the end would prove nothing.
    ASSERT_GT(countRightWallHits(), 0);

    // Past the right wall (x = 2) those hits lie behind the listener.
    analyzer.estimateRoom(KYR::Vector3f(2.5f, 0, 0));
    // No ray is cast between the two counts, so the estimate itself must have changed the stored
    // normals.
    EXPECT_EQ(countRightWallHits(), 0);
}

TEST(RoomAnalyzer, NonFiniteAnswersLeaveTheRoomFinite)
{
    struct Case
    {
        const char* name;
        KYRA_RAYCAST_CALLBACK callback;
        // Where this is false the room may move, and only its finiteness is checked.
        bool roomUnchanged; // the estimate itself is non-finite
    };
    const Case cases[] = {{"infinite point", infinitePoint, true},
                          {"infinite point along the ray", infinitePointAlongRay, true},
                          {"infinite normal", infiniteNormal, false},
                          {"NaN everywhere", nanEverything, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RoomAnalyzer analyzer;
        const Room start = makeRoom(8, 3, 5, 0.25f, KYR::Vector3f(1, 0, -1));
        analyzer.initialize(start);
        analyzer.setRaycastCallback(c.callback);
        for (int i = 0; i < 30; ++i)
        {
            analyzer.updateRoom(KYR::Vector3f(0.5f, 0, 0));
            // Checked after every update, because each blend starts from the previous room and a
            // NaN that got in would stay.
            ASSERT_TRUE(isFinite(analyzer.currentRoom())) << i;
        }
        if (c.roomUnchanged) expectSameRoom(analyzer.currentRoom(), start);
    }
}

TEST(RoomAnalyzer, NonFiniteListenerPositionChangesNothing)
{
    gBox = TracedBox{KYR::Vector3f(0, 0, 0), {8, 3, 5}, 0, KYR::Vector3f()};
    RoomAnalyzer analyzer;
    // The room has the traced box's size and centre but not its coefficients, so an update that
    // slipped through would show as a move from 0.25.
    const Room start = makeRoom(8, 3, 5, 0.25f, KYR::Vector3f());
    analyzer.initialize(start);
    analyzer.setRaycastCallback(traceBox);
    const KYR::Vector3f positions[] = {KYR::Vector3f(kNaN, 0, 0), KYR::Vector3f(0, kInf, 0),
                                       KYR::Vector3f(0, 0, -kInf)};
    // One analyzer takes all three positions in turn, so anything a bad position left in the cache
    // would also reach the later updates.
    for (const KYR::Vector3f& p : positions)
        for (int i = 0; i < 20; ++i)
            analyzer.updateRoom(p);
    expectSameRoom(analyzer.currentRoom(), start);
}
