// The engine context: everything the sources of one audio context share (listener, render
// settings with the box room, head model, headphone correction, HRTF data set registry, shared
// reverb, room analyzer).
#ifndef KYRAUDIO_HRTFCONTEXT_H
#define KYRAUDIO_HRTFCONTEXT_H

#include "Extras/KYR_Math.h"
#include "KYRAudio_HRTFManager.h"
#include "KYRAudio_HeadModel.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "KYRAudio_Listener.h"
#include "KYRAudio_Reverb.h"
#include "KYRAudio_Room.h"
#include "KYRAudio_RoomAnalyzer.h"

namespace KyrHQ
{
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
    Reverb reverb;
    RoomAnalyzer roomAnalyzer; // a raycast callback keeps the room where the analyzer puts it
};
} // namespace KyrHQ

#endif
