// Host layer: state at load, context initialisation and deletion, the utilities.
#include "hux_fixture.h"

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstring>

using huxtest::contains;
using huxtest::joined;
using huxtest::kPoolSize;

namespace
{
// Drives the layer through its life: the state at load, initialisation, a repeated or changed
// configuration, refused and failed initialisations, and deletion, and then checks the stand-alone
// utilities. Context cases call HUX_InitSpatializerContext and read the process-wide record back
// through huxGlobalState(), with LogCapture holding the messages. expectPoolReset() and
// expectEmpty() describe two separate conditions, a freshly marked pool and a record without a
// context, because deletion empties the record but keeps the pool marks. The utility cases need no
// context and use plain TEST.
class HostLayerContext : public huxtest::FreshProcess
{
};

// The new configuration comes first and the old one second, each as block size, then rate. Cases
// look for the exact text, so it has to follow the layer's wording and line feed.
const char* kChangeMessage =
    "HUX_InitKYRAudioContexts: configuration changed reinitializing to (%d @ %d Hz) from "
    "(%d @ %d Hz)\n";

std::string changeMessage(int block, int rate, int oldBlock, int oldRate)
{
    char text[256];
    std::snprintf(text, sizeof(text), kChangeMessage, block, rate, oldBlock, oldRate);
    return text;
}

bool aligned16(const void* p)
{
    return (reinterpret_cast<uintptr_t>(p) & 15u) == 0;
}

// Every pool entry free and carrying its own index.
void expectPoolReset()
{
    const HUXGlobalState& s = huxGlobalState();
    for (int i = 0; i < kPoolSize; ++i)
    {
        EXPECT_EQ(s.hux_Sounds[i].cas_soundIndex, i);
        EXPECT_EQ(s.hux_Sounds[i].cas_useContext, HUXSpatializerInstance::CONTEXT_FREE_SOUND) << i;
        EXPECT_EQ(s.hux_DrainTail[i], nullptr);
    }
    EXPECT_EQ(s.hux_TotalCurrentlyUsedSpatializedSounds, 0);
    EXPECT_EQ(s.hux_TotalCurrentlyUsedAmbisonicSounds, 0);
}

void expectEmpty()
{
    // Does not look at pool marks or used counts, because deletion leaves those as they were. -1
    // in both falloff fields means that no range is cached.
    const HUXGlobalState& s = huxGlobalState();
    EXPECT_EQ(GetGlobalAudioContext(), 0);
    EXPECT_FALSE(s.hux_SpatializationInitialized);
    EXPECT_EQ(s.hux_SampleRate, 0);
    EXPECT_EQ(s.hux_BufferSize, 0);
    EXPECT_EQ(s.hux_DrainTailLeft, nullptr);
    EXPECT_EQ(s.hux_DrainTailRight, nullptr);
    EXPECT_EQ(s.hux_AmbisonicInChannels, nullptr);
    EXPECT_EQ(s.hux_AmbisonicOutChannels, nullptr);
    EXPECT_EQ(s.hux_FalloffNear, -1.0f);
    EXPECT_EQ(s.hux_FalloffFar, -1.0f);
}
} // namespace

TEST_F(HostLayerContext, StateAtLoadHasNoContextAndNoFreeInstance)
{
    const HUXGlobalState& s = huxGlobalState();
    expectEmpty();
    EXPECT_EQ(s.hux_TotalSpatializedSounds, kPoolSize);
    // The counter is 0 although the marks below read as taken, so before the first initialisation
    // the two do not agree and the counter cannot tell whether an instance is free.
    EXPECT_EQ(s.hux_TotalCurrentlyUsedSpatializedSounds, 0);
    EXPECT_EQ(s.hux_TotalCurrentlyUsedAmbisonicSounds, 0);
    for (int i = 0; i < kPoolSize; ++i)
    {
        // CONTEXT_MAIN is 0: every entry reads as taken, with index 0, until the first initialisation.
        EXPECT_EQ(s.hux_Sounds[i].cas_useContext, HUXSpatializerInstance::CONTEXT_MAIN);
        EXPECT_EQ(s.hux_Sounds[i].cas_soundIndex, 0);
        EXPECT_EQ(s.hux_Sounds[i].cas_ambisonicInstance, nullptr);
        EXPECT_EQ(s.hux_DrainTail[i], nullptr);
    }
    for (const HUXAmbisonicInstance& a : s.hux_Ambisonics)
    {
        EXPECT_EQ(a.as_Stream, nullptr);
        EXPECT_FALSE(a.as_inUse);
    }
    EXPECT_EQ(s.hux_Ambisonics2ndOrder.as_Stream, nullptr);
    EXPECT_FALSE(s.hux_CurrentRoomModel.rm_Enable);
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), nullptr);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 0);
}

TEST_F(HostLayerContext, ExportedSpeakerModesAreTheCubeAndSphericalHarmonicLayouts)
{
    // Plain numbers pin the exported values, and the enumerators pin their match with the
    // interface, so renumbering either side alone fails here.
    EXPECT_EQ(HUXAmbisonicInstance::VirtualSpeakerMode, 2);
    EXPECT_EQ(HUXAmbisonicInstance::VeltraAmbiMode, -1);
    EXPECT_EQ(HUXAmbisonicInstance::VirtualSpeakerMode, kyrAudioAmbisonicSpeakerLayout_Cube);
    EXPECT_EQ(HUXAmbisonicInstance::VeltraAmbiMode, kyrAudioAmbisonicSpeakerLayout_SphericalHarmonics);
}

TEST_F(HostLayerContext, InitialisationCreatesTheContextPoolsAndScratch)
{
    kyrtest::LogCapture log;
    ASSERT_EQ(HUX_InitSpatializerContext(48000, 512, 0.5f, 120.0f), 0);
    const std::string text = joined(log.take());
    EXPECT_TRUE(contains(text, "Using kyrAudio: \"1.18.0\"\nVersion: 1.18.0\n")) << text;

    const HUXGlobalState& s = huxGlobalState();
    kyrAudioContext ctx = reinterpret_cast<kyrAudioContext>(GetGlobalAudioContext());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx, s.hux_AudioContext);
    EXPECT_TRUE(s.hux_SpatializationInitialized);
    EXPECT_EQ(s.hux_SampleRate, 48000);
    EXPECT_EQ(s.hux_BufferSize, 512);
    expectPoolReset();

    // Every source of the context, and only those, carries the range given.
    for (int i = 0; i < kPoolSize; ++i)
    {
        float lo = 0, hi = 0;
        ASSERT_EQ(kyrAudio_GetAudioSourceRange(ctx, i, &lo, &hi), 0) << i;
        EXPECT_EQ(lo, 0.5f);
        EXPECT_EQ(hi, 120.0f);
    }
    float lo = 0, hi = 0;
    EXPECT_NE(kyrAudio_GetAudioSourceRange(ctx, kPoolSize, &lo, &hi), 0);

    // Scratch: one block per drain side, nine channels of ambisonic input, stereo output, 16-byte aligned.
    const struct
    {
        const float* p;
        size_t floats;
    } scratch[] = {{s.hux_DrainTailLeft, 512},
                   {s.hux_DrainTailRight, 512},
                   {s.hux_AmbisonicInChannels, 9 * 512},
                   {s.hux_AmbisonicOutChannels, 2 * 512}};
    for (const auto& b : scratch)
    {
        ASSERT_NE(b.p, nullptr);
        EXPECT_TRUE(aligned16(b.p));
        // malloc_usable_size needs the address the allocator returned, so these buffers must start
        // at their allocation, not at an offset inside it. It may report more than was asked for,
        // hence the lower bound. The largest buffer needs 9 * 512 = 4608 floats, or 18432 bytes.
        EXPECT_GE(malloc_usable_size(const_cast<float*>(b.p)), b.floats * sizeof(float));
    }
}

TEST_F(HostLayerContext, SameConfigurationAgainIsSilentAndKeepsTheContext)
{
    ASSERT_EQ(HUX_InitSpatializerContext(48000, 512, 0.25f, 250.0f), 0);
    const intptr_t first = GetGlobalAudioContext();
    HUXSpatializerInstance* taken = HUX_GetAvailableSpatializerInstance();
    ASSERT_NE(taken, nullptr);

    kyrtest::LogCapture log;
    // Another range with the same configuration is not applied either.
    EXPECT_EQ(HUX_InitSpatializerContext(48000, 512, 1.0f, 2.0f), 0);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(GetGlobalAudioContext(), first);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 1);
    float lo = 0, hi = 0;
    ASSERT_EQ(kyrAudio_GetAudioSourceRange(reinterpret_cast<kyrAudioContext>(first), 3, &lo, &hi), 0);
    // The first range survives because rate and block size alone make up the configuration; a host
    // that wants another range has to set it separately.
    EXPECT_EQ(lo, 0.25f);
    EXPECT_EQ(hi, 250.0f);
}

TEST_F(HostLayerContext, ChangedConfigurationLogsAndStartsAnew)
{
    ASSERT_EQ(HUX_InitSpatializerContext(48000, 512, 0.25f, 250.0f), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(HUX_GetAvailableSpatializerInstance(), nullptr);
    ASSERT_EQ(HUX_SetFalloffRange(1.0f, 10.0f), 0);

    kyrtest::LogCapture log;
    ASSERT_EQ(HUX_InitSpatializerContext(44100, 512, 0.25f, 250.0f), 0);
    const std::string text = joined(log.take());
    EXPECT_TRUE(contains(text, changeMessage(512, 44100, 512, 48000))) << text;
    // Only checked for being set: a new context may be allocated at the old one's address, so
    // comparing the two would prove nothing.
    EXPECT_NE(GetGlobalAudioContext(), 0);
    EXPECT_EQ(huxGlobalState().hux_SampleRate, 44100);
    expectPoolReset();
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 0);
    EXPECT_EQ(huxGlobalState().hux_FalloffNear, -1.0f);
    // The three earlier instances went back to the pool, so index 0 is handed out again and a
    // pointer kept from before may now belong to a new taker.
    EXPECT_EQ(HUX_SpatializerInstanceToIndex(HUX_GetAvailableSpatializerInstance()), 0);
}

TEST_F(HostLayerContext, BlocksUnder32FramesAreRefused)
{
    const struct
    {
        int block;
        kyrResult result;
    } cases[] = {{31, kyrError_AudioInvalidParam}, {0, kyrError_AudioInvalidParam}, {32, 0}};
    for (const auto& c : cases)
    {
        kyrtest::LogCapture log;
        EXPECT_EQ(HUX_InitSpatializerContext(48000, c.block, 0.25f, 250.0f), c.result) << c.block;
        const std::string text = joined(log.take());
        char expected[128];
        std::snprintf(expected, sizeof(expected),
                      "HUX_InitSpatializerContext ERROR: buffer size less then 32:  %d\n", c.block);
        EXPECT_EQ(contains(text, expected), c.result != 0) << text;
        if (c.result != 0) expectEmpty();
    }
    EXPECT_NE(GetGlobalAudioContext(), 0);
}

TEST_F(HostLayerContext, TooSmallBlockAfterSuccessLeavesTheLayerEmpty)
{
    ASSERT_EQ(HUX_InitSpatializerContext(48000, 512, 0.25f, 250.0f), 0);
    kyrtest::LogCapture log;
    EXPECT_EQ(HUX_InitSpatializerContext(48000, 16, 0.25f, 250.0f), kyrError_AudioInvalidParam);
    const std::string text = joined(log.take());
    // The change is logged before the size is refused, and the old context is gone afterwards: a
    // refused size costs the host its working context, and it has to initialise again.
    const size_t change = text.find(changeMessage(16, 48000, 512, 48000));
    const size_t error = text.find("HUX_InitSpatializerContext ERROR: buffer size less then 32:  16\n");
    ASSERT_NE(change, std::string::npos) << text;
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_LT(change, error);
    expectEmpty();
}

TEST_F(HostLayerContext, FailedCreationIsRetriedAndReportedUntilAContextExists)
{
    HUXSpatializerInstance* held = nullptr;
    HUXAmbisonicInstance* heldField = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        kyrtest::LogCapture log;
        EXPECT_EQ(HUX_InitSpatializerContext(8000, 512, 0.25f, 250.0f), kyrError_AudioUnknown) << attempt;
        const std::string text = joined(log.take());
        EXPECT_TRUE(contains(text, "ERROR Could not initialize spatializer context\n")) << text;
        EXPECT_FALSE(contains(text, "configuration changed")) << text;
        EXPECT_EQ(GetGlobalAudioContext(), 0);
        // The configuration stays recorded, the pool is reset, and nothing else exists.
        const HUXGlobalState& s = huxGlobalState();
        EXPECT_EQ(s.hux_SampleRate, 8000);
        EXPECT_EQ(s.hux_BufferSize, 512);
        EXPECT_FALSE(s.hux_SpatializationInitialized);
        EXPECT_EQ(s.hux_DrainTailLeft, nullptr);
        EXPECT_EQ(s.hux_AmbisonicInChannels, nullptr);
        if (attempt == 0)
        {
            // The first attempt resets the pool; what a host takes afterwards stays its own
            // through every retry that creates nothing.
            expectPoolReset();
            held = HUX_GetAvailableSpatializerInstance();
            ASSERT_NE(held, nullptr);
            ASSERT_EQ(HUX_GetAvailableAmbisonicInstance(&heldField, 1), 0);
            continue;
        }
        EXPECT_EQ(held->cas_useContext, HUXSpatializerInstance::CONTEXT_MAIN);
        EXPECT_TRUE(heldField->as_inUse);
        EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 1);
        EXPECT_EQ(s.hux_TotalCurrentlyUsedAmbisonicSounds, 1);
        HUXSpatializerInstance* other = HUX_GetAvailableSpatializerInstance();
        HUXAmbisonicInstance* otherField = nullptr;
        ASSERT_EQ(HUX_GetAvailableAmbisonicInstance(&otherField, 1), 0);
        EXPECT_NE(other, held);
        EXPECT_NE(otherField, heldField);
        EXPECT_EQ(HUX_FreeSpatializerInstance(other), 0);
        EXPECT_EQ(HUX_FreeAmbisonicInstance(otherField), 0);
    }
    kyrtest::LogCapture log;
    EXPECT_EQ(HUX_InitSpatializerContext(48000, 512, 0.25f, 250.0f), 0);
    EXPECT_TRUE(contains(joined(log.take()), changeMessage(512, 48000, 512, 8000)));
    EXPECT_NE(GetGlobalAudioContext(), 0);
}

TEST_F(HostLayerContext, DeletionFreesEverythingAndKeepsThePoolMarks)
{
    ASSERT_EQ(HUX_InitSpatializerContext(48000, 512, 0.25f, 250.0f), 0);
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    ASSERT_NE(c, nullptr);
    HUX_DeleteSpatializerContext();
    expectEmpty();
    // The mark and the count outlive the context, so a held instance still counts as taken until
    // it is freed or the next initialisation clears the pool.
    EXPECT_EQ(c->cas_useContext, HUXSpatializerInstance::CONTEXT_MAIN);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 1);

    // Deleting again without a context: the interface refuses the null handles, the layer stays empty.
    HUX_DeleteSpatializerContext();
    expectEmpty();

    // With nothing recorded, the next initialisation starts from empty, silently and with a clean pool.
    kyrtest::LogCapture log;
    ASSERT_EQ(HUX_InitSpatializerContext(48000, 256, 0.25f, 250.0f), 0);
    // Block size 256 differs from the earlier 512, but deletion set the recorded rate and size to
    // 0, so there is no earlier configuration to report.
    EXPECT_FALSE(contains(joined(log.take()), "configuration changed"));
    expectPoolReset();
}

// The utilities against closed forms.

TEST(HostLayerUtil, SphericalAndCartesianConversions)
{
    // Azimuth 0 looks along -z and grows towards +x; elevation rises towards +y. So x = r cos(el)
    // sin(az), y = r sin(el) and z = -r cos(el) cos(az). The last row has r 2, azimuth 45 and
    // elevation 30 degrees: y = 2 * 0.5 = 1 and x = 2 * 0.7071 * 0.8660 = 1.2247.
    const float pi = 3.14159265f;
    const struct
    {
        float r, az, el, x, y, z;
    } toCartesian[] = {
        {2, 0, 0, 0, 0, -2},
        {2, pi / 2, 0, 2, 0, 0},
        {3, -pi / 2, 0, -3, 0, 0},
        {1, 0, pi / 2, 0, 1, 0},
        {4, pi, 0, 0, 0, 4},
        {2, pi / 4, pi / 6, 2 * 0.70710678f * 0.8660254f, 1, -2 * 0.8660254f * 0.70710678f},
    };
    for (const auto& c : toCartesian)
    {
        float x, y, z;
        HuxUtil::SphericalToCartesian(c.r, c.az, c.el, &x, &y, &z);
        EXPECT_NEAR(x, c.x, 1e-5f) << c.r << " " << c.az << " " << c.el;
        EXPECT_NEAR(y, c.y, 1e-5f);
        EXPECT_NEAR(z, c.z, 1e-5f);
    }

    // The first rows are points where an angle is undefined: the origin reports radius 0.001 with
    // azimuth pi / 2, and points on the y axis get the same azimuth. In front and behind stay
    // distinct, 0 for -z and pi for +z.
    const struct
    {
        float x, y, z, r, az, el;
    } toSpherical[] = {
        {0, 0, 0, 0.001f, pi / 2, 0},
        {0, 5, 0, 5, pi / 2, pi / 2},
        {0, -5, 0, 5, pi / 2, -pi / 2},
        {0, 0, -3, 3, 0, 0},
        {0, 0, 3, 3, pi, 0},
        {-1, 0, -1, std::sqrt(2.0f), -pi / 4, 0},
        {1, 0, -1, std::sqrt(2.0f), pi / 4, 0},
        {2, 0, 0, 2, pi / 2, 0},
        {0, 1, -1, std::sqrt(2.0f), 0, pi / 4},
    };
    for (const auto& c : toSpherical)
    {
        float r, az, el;
        HuxUtil::CartesianToSpherical(c.x, c.y, c.z, &r, &az, &el);
        EXPECT_NEAR(r, c.r, 1e-5f) << c.x << " " << c.y << " " << c.z;
        EXPECT_NEAR(az, c.az, 5e-4f) << c.x << " " << c.y << " " << c.z;
        EXPECT_NEAR(el, c.el, 1e-4f) << c.x << " " << c.y << " " << c.z;
    }

    // Round trip away from the poles.
    for (float az : {-2.5f, -1.0f, 0.3f, 1.2f, 3.0f})
        for (float el : {-1.2f, -0.4f, 0.0f, 0.7f})
        {
            // At an elevation of plus or minus pi / 2, x and z shrink to 0 and the azimuth is
            // lost, so the grid stops at -1.2 and 0.7. Azimuths stay within plus or minus pi, or
            // they would come back wrapped.
            float x, y, z, r, az2, el2;
            HuxUtil::SphericalToCartesian(1.5f, az, el, &x, &y, &z);
            HuxUtil::CartesianToSpherical(x, y, z, &r, &az2, &el2);
            EXPECT_NEAR(r, 1.5f, 1e-5f);
            EXPECT_NEAR(az2, az, 1e-3f);
            EXPECT_NEAR(el2, el, 1e-3f);
        }
}

TEST(HostLayerUtil, DecibelConversions)
{
    const struct
    {
        float db, linear;
    } cases[] = {{0, 1}, {-6, 0.50118723f}, {20, 10}, {-40, 0.01f}, {6.0206f, 2}};
    for (const auto& c : cases)
    {
        // These are amplitude decibels: linear = 10 ^ (dB / 20), so -6 gives 10 ^ -0.3 = 0.5012
        // and 20 gives 10. The tolerance is relative here because the expected values span from
        // 0.01 to 10.
        EXPECT_NEAR(HuxUtil::dbToLinear(c.db), c.linear, c.linear * 1e-5f) << c.db;
        EXPECT_NEAR(HuxUtil::linearToDb(c.linear), c.db, 1e-4f) << c.linear;
    }
    EXPECT_EQ(HuxUtil::linearToDb(1.0f), 0.0f);
}

TEST(HostLayerUtil, RandStaysInTheUnitInterval)
{
    float lo = 1, hi = 0, sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i)
    {
        const float v = HuxUtil::Rand();
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
    }
    EXPECT_LT(lo, 0.01f);
    EXPECT_GT(hi, 0.99f);
    // With 20000 even draws the mean has a standard deviation of about 0.002, so 0.02 is ten times
    // that and a chance failure is negligible.
    EXPECT_NEAR(sum / n, 0.5f, 0.02f);
}

TEST(HostLayerUtil, RandomIntegersMapBelowOne)
{
    // Expected values are r / 2^31. 2147483520 is the largest float below 2^31 and gives
    // 0.99999994, the largest float below 1. 2147483584 lies halfway from there to 2^31 and would
    // round up to 1.0, so it and larger inputs must be held at 0.99999994.
    const struct
    {
        long r;
        float unit;
    } cases[] = {{0, 0.0f},
                 {1, 1.0f / 2147483648.0f},
                 {1073741824, 0.5f},
                 {2147483520, 0.99999994f},
                 {2147483584, 0.99999994f},
                 {2147483647, 0.99999994f}};
    for (const auto& c : cases)
        EXPECT_EQ(huxUnitFromRandom(c.r), c.unit) << c.r;
}

TEST(HostLayerUtil, AllocationsHonourTheirAlignment)
{
    for (size_t alignment : {size_t(16), size_t(32), size_t(64), size_t(4096)})
    {
        void* p = HuxUtil::AlignedMalloc(1000, alignment);
        ASSERT_NE(p, nullptr) << alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
        HuxUtil::Memset(p, 0x5a, 1000);
        EXPECT_EQ(static_cast<unsigned char*>(p)[999], 0x5a);
        HuxUtil::AlignedFree(p);
    }
    char src[8] = "abcdefg";
    char* dst = static_cast<char*>(HuxUtil::Malloc(8));
    ASSERT_NE(dst, nullptr);
    HuxUtil::Memcpy(dst, src, 8);
    EXPECT_STREQ(dst, "abcdefg");
    HuxUtil::Free(dst);
    char name[] = "host";
    EXPECT_FALSE(HuxUtil::IsParentProcess(name));
}

TEST(HostLayerUtil, LogWritesTheMessageAlone)
{
    kyrtest::LogCapture log;
    HuxUtil::Log("value %d of %s\n", 7, "seven");
    const std::vector<kyrtest::LogLine> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
#if defined(KYR_PLATFORM_ANDROID)
    // Priority 4 is Android's INFO level. On Android the captured text keeps its line feed;
    // elsewhere it comes without one, so joined() has to add it.
    EXPECT_EQ(lines[0].priority, 4);
    EXPECT_EQ(lines[0].tag, "KyrAudio");
    EXPECT_EQ(lines[0].text, "value 7 of seven\n");
#else
    EXPECT_EQ(lines[0].text, "value 7 of seven");
#endif
}
