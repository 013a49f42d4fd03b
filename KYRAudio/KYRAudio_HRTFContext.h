// The engine context: everything the sources of one audio context share (listener, render
// settings with the box room, head model, headphone correction, HRTF data set registry, shared
// reverb, room analyzer), and the process-wide mutex that serialises impulse-response hand-overs
// against convolution.
#ifndef KYRAUDIO_HRTFCONTEXT_H
#define KYRAUDIO_HRTFCONTEXT_H

#include <mutex>

#include "Extras/KYR_Math.h"
#include "KYRAudio_HRTFManager.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "KYRAudio_Listener.h"

// The six walls of the box room. A wall's axis is its index divided by 2; an even index is the
// positive side of that axis.
enum WallIndex
{
    WallInvalid = -1,
    WallRight = 0,   // +x
    WallLeft = 1,    // -x
    WallUp = 2,      // +y
    WallDown = 3,    // -y
    WallForward = 4, // +z
    WallBack = 5,    // -z
    WallMax = 6
};

// Head and torso model. Only headRadius (metres) reaches the output: interaural delay, input
// history length and near field.
struct SnowmanConfig
{
    float headRadius;
    float torsoRadius;
    float neckHeight;
    float alphaMin;
    float thetaMin;
    float torsoReflection;
};

namespace KyrHQ
{
struct Room
{
    float dimensions[3];             // width (x), height (y), depth (z), metres
    float reflectionCoefficients[6]; // wall reflection gains, indexed by WallIndex
    KYR::Vector3f position;          // centre of the box in world coordinates
    KYR::Matrix3f orientation;       // identity unless the room analyzer sets it
};

struct AudioSettings
{
    int mSampleRate;      // Hz
    int mAudioBufferSize; // frames per block; caps every cross-fade length
    Room mRoom;
    bool mSharedReverbEnabled;        // sources feed the shared reverb, no per-source tail
    bool mReverbRandomizationEnabled; // image-source delays are jittered
};

struct HRTFContext
{
    HRTFContext();

    Listener listener;
    AudioSettings settings;
    SnowmanConfig snowmanConfig;     // zero until the creator writes the head model
    HeadphoneConfig headphoneConfig; // headphone correction applied by every convolution filter
    HRTFManager hrtfManager;         // its current data set is the one every effect renders with
    // reverb (shared reverb) and roomAnalyzer follow here, in that order.
};

// Held around every impulse-response hand-over and every convolution of all contexts. Recursive,
// because init calls reset while holding it. Taken after a context lock, never before.
extern std::recursive_mutex gProcessMutex;
} // namespace KyrHQ

#endif
