// Engine context defaults, the wall order and the process-wide mutex.
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_ProcessMutex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>

using KyrHQ::HRTFContext;

TEST(HRTFContext, DefaultsOfAFreshContext)
{
    // Built over storage full of garbage: every field it does not name must come out zero.
    alignas(HRTFContext) static unsigned char storage[sizeof(HRTFContext)];
    // Static storage starts zeroed, so without this fill a field the constructor forgot would read
    // as zero and the checks would pass by luck.
    memset(storage, 0xAB, sizeof(storage));
    HRTFContext* ctx = new (storage) HRTFContext();

    EXPECT_EQ(ctx->listener.mPosition, KYR::Vector3f(0, 0, 0));
    EXPECT_EQ(ctx->listener.mOrientation, KYR::Matrix3f::identity());
    EXPECT_FALSE(ctx->listener.mHasPosition);
    EXPECT_TRUE(ctx->listener.mForceCentered);

    const KyrHQ::AudioSettings& s = ctx->settings;
    EXPECT_EQ(s.mSampleRate, 48000);
    EXPECT_EQ(s.mAudioBufferSize, 1024);
    EXPECT_EQ(s.mRoom.dimensions[0], 8.0f);
    EXPECT_EQ(s.mRoom.dimensions[1], 3.0f);
    EXPECT_EQ(s.mRoom.dimensions[2], 5.0f);
    for (int w = 0; w < WallMax; ++w)
        EXPECT_EQ(s.mRoom.reflectionCoefficients[w], 0.25f) << w;
    EXPECT_EQ(s.mRoom.position, KYR::Vector3f(0, 0, 0));
    EXPECT_EQ(s.mRoom.orientation, KYR::Matrix3f::identity());
    EXPECT_TRUE(s.mSharedReverbEnabled);
    EXPECT_TRUE(s.mReverbRandomizationEnabled);

    const SnowmanConfig& h = ctx->snowmanConfig;
    for (float v : {h.headRadius, h.torsoRadius, h.neckHeight, h.alphaMin, h.thetaMin, h.torsoReflection})
        EXPECT_EQ(v, 0.0f);

    // The registry is ready for the creator's init.
    EXPECT_EQ(ctx->hrtfManager.init(48000), KyrHQ_SUCCESS);
    EXPECT_EQ(ctx->hrtfManager.hrtfSampleRate(), 48000);
    // An object made by placement new is not destroyed by anything else, so its destructor runs by
    // hand. The checks above are EXPECTs, which carry on after a failure, so this call is still
    // reached.
    ctx->~HRTFContext();
}

TEST(HRTFContext, WallOrder)
{
    struct Case
    {
        WallIndex wall;
        int axis;
        int sign;
    };
    const Case cases[] = {{WallRight, 0, +1}, {WallLeft, 0, -1},    {WallUp, 1, +1},
                          {WallDown, 1, -1},  {WallForward, 2, +1}, {WallBack, 2, -1}};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(static_cast<int>(cases[i].wall), i);
        // Walls come in pairs per axis with the positive side on the even index: WallBack is 5, so
        // 5 / 2 gives axis 2 and 5 % 2 = 1 gives sign -1.
        EXPECT_EQ(cases[i].wall / 2, cases[i].axis);
        EXPECT_EQ(cases[i].wall % 2 == 0 ? +1 : -1, cases[i].sign);
    }
    EXPECT_EQ(WallInvalid, -1);
    EXPECT_EQ(WallMax, 6);
}

TEST(HRTFContext, ProcessMutexIsRecursiveAndExcludesOtherThreads)
{
    std::lock_guard<std::recursive_mutex> outer(KyrHQ::gProcessMutex);
    {
        std::lock_guard<std::recursive_mutex> inner(KyrHQ::gProcessMutex);
        // Starts as true so that the final check fails if the thread never stores its result.
        bool otherGotIt = true;
        // The owning thread could take a recursive mutex again, so exclusion can be observed only
        // from a second thread.
        std::thread other(
            [&]
            {
                otherGotIt = KyrHQ::gProcessMutex.try_lock();
                if (otherGotIt) KyrHQ::gProcessMutex.unlock();
            });
        // Joining inside this scope keeps both locks held during the attempt and makes the
        // thread's write visible before it is read.
        other.join();
        EXPECT_FALSE(otherGotIt);
    }
}
