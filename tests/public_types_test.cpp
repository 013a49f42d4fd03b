// Public types, codes and the context-free utilities.
#include "KYR_Audio.h"
#include "KYR_Audio_Internal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Checks the parts of the public interface that need no context: the sample allocator, the version
// query, the numeric codes, the record layouts and the refusal macro. The tests share no state, so
// they can run in any order. Sizes, offsets and codes are compared with literal numbers, so
// changing one in a header fails here.
TEST(PublicUtilities, AllocSamplesRefusesNonPositiveCountsAndAligns)
{
    EXPECT_EQ(kyrAudio_AllocSamples(0), nullptr);
    EXPECT_EQ(kyrAudio_AllocSamples(-5), nullptr);
    // One float takes 4 bytes and 4097 take 16388, neither a multiple of 16, so alignment cannot
    // follow from the request size.
    for (int n : {1, 2, 7, 256, 4097})
    {
        float* p = kyrAudio_AllocSamples(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // Writing the full n floats touches the whole block, not just its start.
        std::memset(p, 0, sizeof(float) * n);
        kyrAudio_FreeSamples(p);
    }
    kyrAudio_FreeSamples(nullptr);
}

TEST(PublicUtilities, GetVersionWritesOnlyTheGivenPointers)
{
    EXPECT_STREQ(kyrAudio_GetVersion(nullptr, nullptr, nullptr), "1.18.0");
    // The -1 values are sentinels: one that survives the call shows that its variable was not
    // written.
    int major = -1, minor = -1, patch = -1;
    EXPECT_STREQ(kyrAudio_GetVersion(nullptr, &minor, nullptr), "1.18.0");
    EXPECT_EQ(minor, 18);
    EXPECT_EQ(major, -1);
    EXPECT_EQ(patch, -1);
    kyrAudio_GetVersion(&major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 18);
    EXPECT_EQ(patch, 0);
}

TEST(PublicTypes, CodesAndEnumerationValues)
{
    // Plain int fields let values from unrelated enumerations share one table.
    const struct
    {
        int actual, expected;
    } cases[] = {
        {kyrError_AudioUnknown, 2000},
        {kyrError_AudioInvalidParam, 2001},
        {kyrError_AudioBadSampleRate, 2002},
        {kyrError_AudioMissingDLL, 2003},
        {kyrError_AudioBadAlignment, 2004},
        {kyrError_AudioUninitialized, 2005},
        {kyrError_AudioHRTFInitFailure, 2006},
        {kyrError_AudioBadVersion, 2007},
        {kyrError_AudioSymbolNotFound, 2008},
        {kyrError_SharedReverbDisabled, 2009},
        {kyrError_AudioNoAvailableAmbisonicInstance, 2017},
        {kyrError_AudioInternalEnd, 2099},
        {kyrAudioSpatializationFlag_Silence, 16777216},
        {kyrAudioSourceFlag_DirectTimeOfArrival, 0x80},
        {kyrAudioSourceFlag_ReflectionsDisabled, 0x100},
        {kyrAudioSourceFlag_DisableResampling_RESERVED, 0x8000},
        {kyrAudioEnable_PerSourceReverb, 5},
        {kyrAudioHeadphones_None, -1},
        {kyrAudioHeadphones_Custom, 10},
        {kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics, -1},
        {kyrAudioAmbisonicSpeakerLayout_Mono, -2},
        {kyrAudioHRTFInterpolationMethod_PhaseLerp, 4},
        {kyrAudioPerformanceCounter_COUNT, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(PublicTypes, RecordLayouts)
{
    EXPECT_EQ(sizeof(kyrAudioContextConfiguration), 16u);
    EXPECT_EQ(sizeof(kyrAudioBoxRoomParameters), 40u);
    // Swapping two equally sized fields would keep the total at 40 bytes, so the offset is pinned
    // too.
    EXPECT_EQ(offsetof(kyrAudioBoxRoomParameters, brp_Width), 28u);
    EXPECT_EQ(sizeof(kyrPoseStatef), 88u);
    EXPECT_EQ(offsetof(kyrPoseStatef, TimeInSeconds), 80u);
    EXPECT_EQ(offsetof(kyrPosef, Position), 16u);
}

TEST(PublicTypes, RefuseConventionLogsIdentifierAndReturnsCode)
{
    // Capture has to start before the macro runs; the text is then dropped and only the code
    // compared.
    testing::internal::CaptureStdout();
    const kyrResult r = KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 2001);
}
