// The image-source method of a box room. One recursive walk mirrors a source across the six
// walls, order by order, and renders every image of the requested orders into a pair of long
// impulse responses: an HRIR pair for the image's direction (KYRAudio_HRIRResponse), delayed by its
// travel time and interaural delay, attenuated by distance and by the walls it was reflected from.
// With it the wall geometry, the jitter generator, and the reverberation time and order of a late
// tail. It stands below the HRTF effect, which builds its early reflections and its own late tail
// with it, and the shared reverb, which builds its tail with it.
#ifndef KYRAUDIO_IMAGESOURCES_H
#define KYRAUDIO_IMAGESOURCES_H

#include <stdint.h>

#include "Extras/KYR_Math.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_Listener.h"
#include "KYRAudio_ReflectionConfig.h"
#include "KYRAudio_Room.h"

namespace KyrHQ
{
struct HRTFContext;

// Minimal-standard linear congruential generator (multiplier 48271, modulus 2^31 - 1); jitters
// the reflection delays. Every value lies in 1 .. 2^31 - 2.
class RandomNumberGenerator
{
public:
    // Starts at seed mod (2^31 - 1), or at 1 when that is 0.
    explicit RandomNumberGenerator(uint32_t seed);
    uint32_t nextValue();

private:
    uint32_t mState;
};

// Longest response the image sources render, in samples.
static const int kReflectionIRLengthMax = REBUILD_IR_LENGTH_MAXIMUM;
// Highest reflection order of a late tail, plus one.
static const int kLateReverberationOrderCap = 32;

// Mirror image of point across wall (a WallIndex) of the box centred on roomPosition. *isValid is
// whether the point lies inside the room with respect to that wall (strictly); *gainModifier fades
// the reflection linearly to 0 within a quarter of the room dimension from the wall, else 1.
KYR::Vector3<float> reflectPointOffWall(const KYR::Vector3<float>& point, KYR::Vector3<float> roomPosition,
                                        const float* dimensions, int wall, float* gainModifier,
                                        bool* isValid);

// |pos| within half the room dimensions on every axis, bounds included.
bool isListenerInsideRoom(const KYR::Vector3<float>& pos, const float* dims);

// Whether the box room is centred on the listener with its walls along the world axes.
bool isRoomCentredOnListener(const HRTFContext& context);

// What a walk of the image field reads of the engine context besides the parameter block: a
// snapshot its owner takes once per rebuild, so that the walk itself never reads the context.
struct ImageFieldInputs
{
    Listener listener;
    Room room;
    int sampleRate;
    float headRadius; // the one field of the head model the interaural delay reads
    bool randomized;  // reflection delays are jittered
    bool centred;     // the room is centred on the listener
    HRTFDataSet dataSet;

    // Copies them from the context, with dataSet as the data set rendered with.
    void capture(const HRTFContext& context, const HRTFDataSet& dataSet);
};

// One walk of the image field, run whole or in slices. It works on copies of its inputs taken
// when it starts, so a walk spread over several calls renders exactly what a whole walk would
// have rendered at its start, whatever changes in the context meanwhile. Images are visited in
// the order of the recursive definition (depth first, walls in index order), so the output and
// the jitter drawn do not depend on how the walk is sliced.
class ImageFieldWalk
{
public:
    ImageFieldWalk();

    // Starts at the image at position (order level, reached through reflectionWall; 0 and
    // WallInvalid for the source itself) with the walk's shared state as addOneVirtualSource takes
    // it. rng may be null (no jitter). irLeft and irRight (config.irLengthMax samples each) are
    // accumulated into and must stay in place until the walk completes.
    void start(const KYR::Vector3<float>& position, float gain, int level, int reflectionWall,
               const ReflectionConfig& config, const ImageFieldInputs& inputs,
               const RandomNumberGenerator* rng, float makeupGain, int directDelay, int lastTouchedSample,
               float* irLeft, float* irRight);
    // Visits up to budget images (each position the walk reaches, rendered or not) and returns
    // whether the walk is complete.
    bool run(int budget);
    bool running() const { return mPending || mDepth > 0; }
    void cancel();

    // The inputs and state of the walk: after completion, those a whole walk ends with.
    const ImageFieldInputs& inputs() const { return mInputs; }
    const ReflectionConfig& config() const { return mConfig; }
    const RandomNumberGenerator& generator() const { return mGenerator; }
    float makeupGain() const { return mMakeupGain; }
    int directDelay() const { return mDirectDelay; }
    int lastTouchedSample() const { return mLastTouchedSample; }

private:
    struct Frame
    {
        KYR::Vector3<float> position;
        float gain;
        int level;
        int reflectionWall;
        int nextWall;
    };
    // Renders one image and, when it has descendants to visit, pushes it.
    void enter(const KYR::Vector3<float>& position, float gain, int level, int reflectionWall);

    ImageFieldInputs mInputs;
    ReflectionConfig mConfig;
    RandomNumberGenerator mGenerator;
    bool mHasGenerator;
    float mMakeupGain;
    int mDirectDelay;
    int mLastTouchedSample;
    float* mIR[2];
    Frame mFirst;  // the image start was given
    bool mPending; // it is still to be visited
    // One frame per order below the deepest one; an image deeper than the stack holds has no
    // descendants visited (no walk goes beyond the order cap).
    Frame mStack[kLateReverberationOrderCap + 1];
    int mDepth;
};

// Renders the image at position (order level, in the frame of the room, reached last through
// reflectionWall, WallInvalid for the source itself) and all its descendants of orders below
// config.levelMax, accumulating orders config.levelMin and up into irLeft and irRight
// (config.irLengthMax samples each), through the data set and the context state of inputs.
// *reflectionMakeupGain, *directDelay and *lastTouchedSample are shared by one walk: start them at
// 1, at 0 with time of arrival (else -1), and at 0.
void addOneVirtualSource(const KYR::Vector3<float>& position, float gain, int level, ReflectionConfig& config,
                         const ImageFieldInputs& inputs, RandomNumberGenerator* rng, int reflectionWall,
                         float* reflectionMakeupGain, int* directDelay, int* lastTouchedSample, float* irLeft,
                         float* irRight);

// Renders one image given in the listener's frame.
void addOneImpulseResponse(const KYR::Vector3<float>& position, float gain, int level,
                           ReflectionConfig& config, const ImageFieldInputs& inputs,
                           RandomNumberGenerator* rng, float* reflectionMakeupGain, int* directDelay,
                           int* lastTouchedSample, float* irLeft, float* irRight);

// Starts walk on the image field of a source at the listener's own position, as
// addListenerImageField renders it.
void startListenerImageField(ImageFieldWalk& walk, const ImageFieldInputs& inputs,
                             const ReflectionConfig& config, float gain, uint32_t seed, float* irLeft,
                             float* irRight);

// Renders the image field of a source at the listener's own position, the walk of every late
// tail: from the frame the room is given in, through the data set of inputs, with a fresh
// generator from seed, a make-up gain of 1 and a direct delay of 0. Returns the number of samples
// written to irLeft and irRight.
int addListenerImageField(const ImageFieldInputs& inputs, ReflectionConfig& config, float gain, uint32_t seed,
                          float* irLeft, float* irRight);

// Where a source at worldPosition stands in the frame the walk takes: relative to the listener
// (the room centred on it) unless the room analyzer places the room in the world.
KYR::Vector3<float> imageSourceOrigin(const ImageFieldInputs& inputs,
                                      const KYR::Vector3<float>& worldPosition);
// The room's centre in that same frame: the listener (the origin) while the room is centred on it,
// else the room's world position.
KYR::Vector3<float> imageSourceRoomCentre(const ImageFieldInputs& inputs);

// Reverberation time of the room by Sabine's formula, the side walls taking H x D, the up and
// down walls W x D and the forward and back walls W x H; seconds.
float lateReverberationTime(const Room& room);

// One more than the highest reflection order of a late tail for a reverberation time and the
// distance range's end: the orders that a path of the room's diagonal covers in 0.8 of that time
// over maximumDistance / 100, 0 below 1, at most kLateReverberationOrderCap. A time or range that
// is NaN gives 0, an infinite one the cap.
int lateReverberationOrder(float reverbTime, float maximumDistance, const Room& room);

// The shared reverb's reverberation time and order count. They are not the per-source tail's: the
// shared reverb's response is defined with its own wall areas and edge cases, and the scenes and
// mixes built on it rely on its sound, so the two stay separate rather than one correcting the
// other. The time weights the up and down walls by W x H and the forward and back walls by W x D
// (the per-source tail weights them by W x D and W x H), and is NaN for a room of zero size, an
// infinity of the volume's sign for one that absorbs nothing. The order count scales the time by
// maximumDistance / 100, 0.8 and the speed of sound in single precision (the tail's from the 0.8
// on in double), divides by the room diagonal, truncates and clamps to 0 .. 32: a time or range
// that is not a number gives 0, an infinite one 32, and a room of zero diagonal 32 for a positive
// distance travelled, else 0.
float sharedReverberationTime(const Room& room);
int sharedReverberationOrder(float reverberationTime, float maximumDistance, const Room& room);
} // namespace KyrHQ

#endif
