// Estimates the box room around the listener from ray casts answered by the application. Each
// update casts ten rays from the listener through the raycast callback into a ring cache of the
// last 2048 rays, fits an axis-aligned box to the cached hits (wall distances from the hits each
// wall received, reflection coefficients from how often and how flatly it was hit) and moves the
// current room a fifth of the way toward that estimate. No lock is taken; the callback runs on the
// caller's thread.
#ifndef KYRAUDIO_ROOMANALYZER_H
#define KYRAUDIO_ROOMANALYZER_H

#include <atomic>

#include "Extras/KYR_Math.h"
#include "KYRAudio_Room.h"
#include "KYR_Audio.h"

namespace KyrHQ
{
// min + r * 2^-31 * (max - min), r the platform's random integer in [0, 2^31).
float randomValue(float min, float max);
// A unit vector in a random direction; the directions are not spread evenly over the sphere.
KYR::Vector3f randomDirection();

class RoomAnalyzer
{
public:
    static constexpr int kPOINT_CACHE_SIZE = 2048;

    RoomAnalyzer();
    ~RoomAnalyzer();
    RoomAnalyzer(const RoomAnalyzer&) = delete;
    RoomAnalyzer& operator=(const RoomAnalyzer&) = delete;

    // Starts the current room at room; the estimate is left as it is.
    void initialize(const Room& room);

    // Null removes the callback. Atomic: renders on another thread read it through isEnabled.
    void setRaycastCallback(KYRA_RAYCAST_CALLBACK callback)
    {
        raycast_.store(callback, std::memory_order_release);
    }
    // Whether a callback is assigned; the image sources then keep the room where the analyzer puts
    // it instead of centring it on the listener.
    bool isEnabled() const { return raycast_.load(std::memory_order_acquire) != nullptr; }

    // Casts ten rays from listenerPosition, estimates the room and steps toward it. Without a
    // callback nothing changes and the result is false.
    bool updateRoom(const KYR::Vector3f& listenerPosition);

    const Room& currentRoom() const { return room_; }
    // The ray cache in the engine frame, kPOINT_CACHE_SIZE entries each, in ring order.
    const kyrVector3f* hitPoints() const;
    const kyrVector3f* hitNormals() const;

    // The steps of an update.
    void probeScene(const KYR::Vector3f& listenerPosition);
    void estimateRoom(const KYR::Vector3f& listenerPosition);
    void interpolateToTargetRoom();
    // Casts one ray through the callback, converting between the engine frame and the public
    // frame (z negated). Both outputs read zero unless the callback writes them, so a callback
    // that writes nothing reports a miss.
    void raycastInternal(const KYR::Vector3f& origin, const KYR::Vector3f& direction, KYR::Vector3f* hit,
                         KYR::Vector3f* normal);

private:
    std::atomic<KYRA_RAYCAST_CALLBACK> raycast_;
    Room roomTarget_; // latest estimate
    Room room_;       // current, smoothed room
    KYR::Vector3f* points_;
    KYR::Vector3f* normals_; // a zero normal marks a miss
    KYR::Vector3f* directions_;
    float* weightings_; // score of each ray's wall assignment
    int* wallIndex_;    // WallIndex of each ray, -1 for none
    int currentIndex_;  // next slot to fill
};
} // namespace KyrHQ

#endif
