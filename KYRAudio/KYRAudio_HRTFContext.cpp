#include "KYRAudio_HRTFContext.h"

namespace KyrHQ
{
HRTFContext::HRTFContext()
    : listener(), settings(), snowmanConfig(), headphoneConfig(), hrtfManager(), roomAnalyzer()
{
    settings.mSampleRate = 48000;
    settings.mAudioBufferSize = 1024;
    Room& room = settings.mRoom;
    room.dimensions[0] = 8.0f;
    room.dimensions[1] = 3.0f;
    room.dimensions[2] = 5.0f;
    for (int w = 0; w < WallMax; ++w)
        room.reflectionCoefficients[w] = 0.25f;
    room.position = KYR::Vector3f(0.0f, 0.0f, 0.0f);
    room.orientation.setIdentity();
    settings.mSharedReverbEnabled = true;
    settings.mReverbRandomizationEnabled = true;
}
} // namespace KyrHQ
