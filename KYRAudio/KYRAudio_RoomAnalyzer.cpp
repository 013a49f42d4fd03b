/*
 * Turns the raycast callback's answers into a smoothed box room. Each update overwrites the oldest
 * slots of the ray cache, refits the box to the whole cache in roomTarget_, then blends room_
 * toward it. The cached points are absolute while the listener moves, so wall assignments are
 * rechecked on every fit. The three steps must run in that order, and they share the cache and
 * both rooms without a lock.
 */
#include "KYRAudio_RoomAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

// hitPoints and hitNormals reinterpret the engine arrays in place, so a size or layout change on
// either side would garble what callers read.
static_assert(sizeof(kyrVector3f) == sizeof(KYR::Vector3f) && std::is_standard_layout<KYR::Vector3f>::value,
              "the ray cache is handed out as public vectors");

namespace KyrHQ
{
namespace
{
const int kRaysPerUpdate = 10;
const float kMissTolerance = 1e-5f;
const float kAbsentWallDistance = 100.0f;
// Larger than any absent-wall distance, so it drives the coefficient of a wall without hits down
// to the zero clamp.
const float kNoHitError = 10000.0f;
const float kMinimumHitShare = 0.3f;
const float kMaximumCoefficient = 0.97f;
const float kInterpolationStep = 0.2f;
// Must add up to 1 with kInterpolationStep, or a steady estimate would not be reached.
const float kKeptShare = 0.8f;

void clearRoom(Room& room)
{
    for (float& d : room.dimensions)
        d = 0.0f;
    for (float& c : room.reflectionCoefficients)
        c = 0.0f;
    room.position = KYR::Vector3f(0.0f, 0.0f, 0.0f);
    room.orientation.setIdentity();
}

// Each component is tested, not the length. A NaN component fails the test, so such a normal
// counts as a hit.
bool isMiss(const KYR::Vector3f& normal)
{
    return std::fabs(normal.x) <= kMissTolerance && std::fabs(normal.y) <= kMissTolerance &&
           std::fabs(normal.z) <= kMissTolerance;
}

// +1 for a wall on the positive side of its axis, -1 for the negative side.
float wallSign(int wall)
{
    return (wall & 1) == 0 ? 1.0f : -1.0f;
}

// Whether p lies beyond the listener on the wall's side of its axis (strict).
bool onWallSide(const KYR::Vector3f& p, const KYR::Vector3f& listener, int wall)
{
    const int a = wall / 2;
    return (wall & 1) == 0 ? p[a] > listener[a] : p[a] < listener[a];
}

// Outward normal of a wall.
KYR::Vector3f wallNormal(int wall)
{
    KYR::Vector3f m(0.0f, 0.0f, 0.0f);
    m[wall / 2] = wallSign(wall);
    return m;
}

// Orientation is not checked because estimateRoom never writes it.
bool isRoomFinite(const Room& room)
{
    for (float d : room.dimensions)
        if (!std::isfinite(d)) return false;
    for (float c : room.reflectionCoefficients)
        if (!std::isfinite(c)) return false;
    return std::isfinite(room.position.x) && std::isfinite(room.position.y) && std::isfinite(room.position.z);
}

// From 0 toward a steady target of 10 this gives 2, then 3.6, then 4.88.
float blend(float target, float current)
{
    return kInterpolationStep * target + kKeptShare * current;
}

kyrVector3f toPublic(const KYR::Vector3f& v)
{
    return kyrVector3f{v.x, v.y, -v.z};
}
KYR::Vector3f fromPublic(const kyrVector3f& v)
{
    return KYR::Vector3f(v.x, v.y, -v.z);
}
} // namespace

// The float conversion can round the largest integers up to 2^31, so the result can equal max as
// well as min.
float randomValue(float min, float max)
{
#if defined(KYR_PLATFORM_ANDROID)
    const long r = lrand48();
#else
    const int r = rand();
#endif
    return min + static_cast<float>(r) * 4.656613e-10f * (max - min);
}

// The squares of x and z add up to cos(phi)^2 and y supplies sin(phi)^2, hence unit length. With
// phi = 0 and u = 0.6 the result is (0.8, 0, 0.6).
KYR::Vector3f randomDirection()
{
    const float phi = randomValue(0.0f, 6.2831855f);
    const float u = randomValue(-1.0f, 1.0f);
    const float theta = std::acos(u);
    return KYR::Vector3f(std::cos(phi) * std::sin(theta), std::sin(phi), u * std::cos(phi));
}

RoomAnalyzer::RoomAnalyzer()
    : raycast_(nullptr), points_(new KYR::Vector3f[kPOINT_CACHE_SIZE]),
      normals_(new KYR::Vector3f[kPOINT_CACHE_SIZE]), directions_(new KYR::Vector3f[kPOINT_CACHE_SIZE]),
      weightings_(new float[kPOINT_CACHE_SIZE]), wallIndex_(new int[kPOINT_CACHE_SIZE]), currentIndex_(0)
{
    clearRoom(roomTarget_);
    clearRoom(room_);
    std::fill(weightings_, weightings_ + kPOINT_CACHE_SIZE, 0.0f);
    std::fill(wallIndex_, wallIndex_ + kPOINT_CACHE_SIZE, static_cast<int>(WallInvalid));
}

RoomAnalyzer::~RoomAnalyzer()
{
    delete[] points_;
    delete[] normals_;
    delete[] directions_;
    delete[] weightings_;
    delete[] wallIndex_;
}

// Later updates blend from this room and leave its orientation alone.
void RoomAnalyzer::initialize(const Room& room)
{
    room_ = room;
}

// Points into the live cache: the contents change with each probeScene and the pointer dies with
// the analyzer.
const kyrVector3f* RoomAnalyzer::hitPoints() const
{
    return reinterpret_cast<const kyrVector3f*>(points_);
}

const kyrVector3f* RoomAnalyzer::hitNormals() const
{
    return reinterpret_cast<const kyrVector3f*>(normals_);
}

bool RoomAnalyzer::updateRoom(const KYR::Vector3f& listenerPosition)
{
    if (!isEnabled()) return false;
    probeScene(listenerPosition);
    estimateRoom(listenerPosition);
    interpolateToTargetRoom();
    return true;
}

void RoomAnalyzer::raycastInternal(const KYR::Vector3f& origin, const KYR::Vector3f& direction,
                                   KYR::Vector3f* hit, KYR::Vector3f* normal)
{
    kyrVector3f hitOut = {0.0f, 0.0f, 0.0f};
    kyrVector3f normalOut = {0.0f, 0.0f, 0.0f};
    // Loaded once per ray, so the null test and the call see the same pointer even if another
    // thread removes the callback after updateRoom checked it.
    const KYRA_RAYCAST_CALLBACK raycast = raycast_.load(std::memory_order_acquire);
    if (raycast != nullptr) raycast(toPublic(origin), toPublic(direction), &hitOut, &normalOut);
    *hit = fromPublic(hitOut);
    *normal = fromPublic(normalOut);
}

// At ten rays per update, replacing all 2048 slots takes 205 updates, so old geometry fades out of
// the estimate gradually.
void RoomAnalyzer::probeScene(const KYR::Vector3f& listenerPosition)
{
    for (int ray = 0; ray < kRaysPerUpdate; ++ray)
    {
        const int i = currentIndex_;
        directions_[i] = randomDirection();
        raycastInternal(listenerPosition, directions_[i], &points_[i], &normals_[i]);
        // Forces estimateRoom to classify the new ray instead of keeping the wall of the ray it
        // replaced.
        wallIndex_[i] = WallInvalid;
        currentIndex_ = (currentIndex_ + 1) % kPOINT_CACHE_SIZE;
    }
}

void RoomAnalyzer::estimateRoom(const KYR::Vector3f& L)
{
    int hits[WallMax] = {};
    int misses[WallMax] = {};
    // D first sums squared distances and later holds the signed wall distance; E likewise goes
    // from squared errors to their root mean square.
    float D[WallMax] = {};
    float E[WallMax] = {};

    for (int i = 0; i < kPOINT_CACHE_SIZE; ++i)
    {
        const KYR::Vector3f& p = points_[i];
        if (wallIndex_[i] != WallInvalid && !onWallSide(p, L, wallIndex_[i]))
        {
            // The listener has moved past the wall this hit belonged to.
            wallIndex_[i] = WallInvalid;
            // The hit becomes a miss and stays one until its slot is overwritten, counting against
            // the wall its direction points to.
            normals_[i] = KYR::Vector3f(0.0f, 0.0f, 0.0f);
        }
        const bool miss = isMiss(normals_[i]);
        if (wallIndex_[i] == WallInvalid)
        {
            // A hit on a wall facing the listener has a normal of about -m, so that wall scores
            // about t + 1 and wins over walls the ray merely points toward.
            float best = 0.0f;
            for (int w = 0; w < WallMax; ++w)
            {
                const KYR::Vector3f m = wallNormal(w);
                const float t = directions_[i].dot(m);
                if (t <= 0.0f) continue;
                // For direction (0.8, 0, 0.6) and normal (-1, 0, 0) the right wall scores 1.8 and
                // the forward wall 0.6. A miss scores just t, so its dominant axis wins.
                const float score = t - m.dot(normals_[i]);
                // Written as a negation so that a NaN score is rejected too.
                if (!(score > best)) continue;
                // A miss has no meaningful point, so it skips the side test.
                if (onWallSide(p, L, w) || miss)
                {
                    wallIndex_[i] = w;
                    weightings_[i] = score;
                    best = score;
                }
            }
        }
        const int w = wallIndex_[i];
        if (w == WallInvalid) continue;
        if (miss)
        {
            ++misses[w];
        }
        else
        {
            const int a = w / 2;
            const float d = p[a] - L[a];
            ++hits[w];
            D[w] += d * d;
        }
    }

    for (int w = 0; w < WallMax; ++w)
    {
        // Three hits in ten rays are not enough, as the share must exceed 0.3. Passing the test
        // also implies a hit, so the division below is never by zero. Hits at 3 and 4 m put the
        // wall at about 3.54 m.
        const int total = hits[w] + misses[w];
        if (total > 0 && static_cast<float>(hits[w]) / static_cast<float>(total) > kMinimumHitShare)
            D[w] = wallSign(w) * std::sqrt(D[w] / static_cast<float>(hits[w]));
        else
            D[w] = wallSign(w) * kAbsentWallDistance;
    }

    for (int i = 0; i < kPOINT_CACHE_SIZE; ++i)
    {
        const int w = wallIndex_[i];
        if (w == WallInvalid || isMiss(normals_[i])) continue;
        const int a = w / 2;
        // Deviation of the hit from the fitted wall plane; a flat wall square to its axis gives
        // about zero.
        const float e = L[a] + D[w] - points_[i][a];
        E[w] += e * e;
    }
    for (int w = 0; w < WallMax; ++w)
        E[w] = hits[w] > 0 ? std::sqrt(E[w] / static_cast<float>(hits[w])) : kNoHitError;

    // The negative-side distance is itself negative, so subtracting adds the two: 3 and -2 give a
    // width of 5, with the centre 0.5 from the listener.
    for (int a = 0; a < 3; ++a)
        roomTarget_.dimensions[a] = D[2 * a] - D[2 * a + 1];
    for (int w = 0; w < WallMax; ++w)
    {
        const int total = hits[w] + misses[w];
        const float ratio = total > 0 ? static_cast<float>(hits[w]) / static_cast<float>(total) : 0.0f;
        // With a distance of 3.54, an error of 0.50 and half the rays hitting, the coefficient is
        // about 0.43.
        const float c = (std::fabs(D[w]) - E[w]) / std::fabs(D[w]) * ratio;
        // A NaN passes the clamp and is caught by the finiteness check of the interpolation.
        roomTarget_.reflectionCoefficients[w] = std::min(std::max(c, 0.0f), kMaximumCoefficient);
    }
    roomTarget_.position =
        L + KYR::Vector3f((D[0] + D[1]) / 2.0f, (D[2] + D[3]) / 2.0f, (D[4] + D[5]) / 2.0f);
}

// Blending keeps part of the old value, so a single NaN let into room_ would never leave it.
void RoomAnalyzer::interpolateToTargetRoom()
{
    // A callback answering non-finite coordinates (or a non-finite listener position) gives a
    // non-finite estimate; the current room then stays as it is.
    if (!isRoomFinite(roomTarget_)) return;
    for (int a = 0; a < 3; ++a)
        room_.dimensions[a] = blend(roomTarget_.dimensions[a], room_.dimensions[a]);
    for (int w = 0; w < WallMax; ++w)
        room_.reflectionCoefficients[w] =
            blend(roomTarget_.reflectionCoefficients[w], room_.reflectionCoefficients[w]);
    room_.position.x = blend(roomTarget_.position.x, room_.position.x);
    room_.position.y = blend(roomTarget_.position.y, room_.position.y);
    room_.position.z = blend(roomTarget_.position.z, room_.position.z);
}
} // namespace KyrHQ
