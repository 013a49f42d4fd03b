// Host layer: the spatializer pool, the per-instance setters, the spatialize wrappers with their gain
// ramp and the drain tail.
#include "hux_fixture.h"
#include "support/audio_context.h"
#include "support/threads.h"
#include "KYRAudio_Profiler.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <cmath>
#include <functional>
#include <vector>

using huxtest::contains;
using huxtest::joined;
using huxtest::kPoolSize;

namespace
{
// Exercises the spatializer pool and what is done to its instances: taking and freeing, the
// setters, the spatialize calls with their gain ramp, and the drain tail. A pool entry leads
// through its index to the source of the same index in the context, so checks often set through
// the layer and read back through the kyrAudio interface. Three kinds of wrong instance recur:
// null, a copy that lies outside the pool, and an entry that is not taken. The last cases cover
// use from two threads and the counts reported to the profiler.
class HostLayerPool : public huxtest::Initialised
{
};
class HostLayerPoolAtLoad : public huxtest::FreshProcess
{
};

void expectCleared(const HUXSpatializerInstance& c, int index)
{
    // The index must survive a free, since it ties the entry to its source.
    EXPECT_EQ(c.cas_soundIndex, index);
    EXPECT_EQ(c.cas_useContext, HUXSpatializerInstance::CONTEXT_FREE_SOUND);
    EXPECT_EQ(c.cas_flags, 0);
    EXPECT_EQ(c.cas_pInput, nullptr);
    EXPECT_EQ(c.cas_x + c.cas_y + c.cas_z + c.cas_xPrev + c.cas_yPrev + c.cas_zPrev, 0.0f);
    EXPECT_EQ(c.cas_gainPrev, 0.0f);
    EXPECT_EQ(c.cas_warningFlags, 0);
}
} // namespace

TEST_F(HostLayerPool, TakeFreeAndReuseTheLowestFreeEntry)
{
    std::vector<HUXSpatializerInstance*> taken;
    for (int i = 0; i < kPoolSize; ++i)
    {
        HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(HUX_SpatializerInstanceToIndex(c), i);
        EXPECT_EQ(c->cas_soundIndex, i);
        taken.push_back(c);
    }
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize);
    // An exhausted pool answers with null, so callers have to test the pointer.
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), nullptr);

    HUXSpatializerInstance* c = taken[5];
    c->cas_flags = 0x130;
    c->cas_x = 1;
    c->cas_zPrev = 2;
    c->cas_gainPrev = 0.5f;
    c->cas_warningFlags = 3;
    c->cas_pInput = c;
    EXPECT_EQ(HUX_FreeSpatializerInstance(c), 0);
    expectCleared(*c, 5);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize - 1);

    // Refused frees leave the counter alone: null, a record outside the pool, an address inside an
    // entry, and an entry that is already free.
    HUXSpatializerInstance foreign = *taken[7];
    // Four bytes into entry 8 the address is within the pool's memory but not at the start of an
    // entry, so a range check alone would accept it. The copy of entry 7 carries a valid index and
    // a taken mark, which means only its address can give it away.
    HUXSpatializerInstance* inside =
        reinterpret_cast<HUXSpatializerInstance*>(reinterpret_cast<char*>(taken[8]) + sizeof(int32_t));
    // Null and an entry that is already free are refused quietly; the two addresses that are not
    // pool entries also log the error.
    const struct
    {
        HUXSpatializerInstance* c;
        bool logs;
    } refused[] = {{nullptr, false}, {&foreign, true}, {inside, true}, {c, false}};
    for (const auto& r : refused)
    {
        kyrtest::LogCapture log;
        EXPECT_EQ(HUX_FreeSpatializerInstance(r.c), kyrError_AudioInvalidParam);
        EXPECT_EQ(contains(joined(log.take()), "ERROR HUXSpatializerInstance has invalid sound index\n"),
                  r.logs);
        EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize - 1);
    }

    EXPECT_EQ(HUX_FreeSpatializerInstance(taken[9]), 0);
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), c);
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), taken[9]);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize);
}

TEST_F(HostLayerPool, IndexConversionsAcceptOnlyPoolEntries)
{
    const struct
    {
        int index;
        bool valid;
    } cases[] = {{-1, false}, {INT_MIN, false}, {0, true}, {kPoolSize - 1, true}, {kPoolSize, false}};
    // No entry is taken here, so a non-null result shows that the conversion goes by range and not
    // by the taken mark. With a pool of 64, index 63 is accepted and 64 refused.
    for (const auto& c : cases)
    {
        HUXSpatializerInstance* p = HUX_IndexToSpatializerInstance(c.index);
        EXPECT_EQ(p != nullptr, c.valid) << c.index;
        if (p)
        {
            EXPECT_EQ(p->cas_soundIndex, c.index);
            EXPECT_EQ(HUX_SpatializerInstanceToIndex(p), c.index);
        }
    }
    HUXSpatializerInstance* first = HUX_IndexToSpatializerInstance(0);
    HUXSpatializerInstance foreign = *first;
    EXPECT_EQ(HUX_SpatializerInstanceToIndex(nullptr), -1);
    EXPECT_EQ(HUX_SpatializerInstanceToIndex(&foreign), -1);
    EXPECT_EQ(HUX_SpatializerInstanceToIndex(
                  reinterpret_cast<HUXSpatializerInstance*>(reinterpret_cast<char*>(first + 1) + 4)),
              -1);
}

TEST_F(HostLayerPool, FlagWordReachesTheSourceOnlyWhenPushed)
{
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    ASSERT_NE(c, nullptr);
    // Hints only add bits: 1 gives 0x10, 2 raises that to 0x30, and a later 0 or 1 removes
    // nothing. The values 3 and -1 are answered with 0 as well but change nothing.
    const struct
    {
        int hint;
        int32_t flags;
    } hints[] = {{1, 0x10}, {0, 0x10}, {2, 0x30}, {3, 0x30}, {-1, 0x30}, {1, 0x30}};
    for (const auto& h : hints)
    {
        EXPECT_EQ(HUX_SetFrequencyHint(c, h.hint), 0);
        EXPECT_EQ(c->cas_flags, h.flags) << h.hint;
    }
    EXPECT_EQ(HUX_SetDisableReflectionsOnSound(c, true), 0);
    EXPECT_EQ(c->cas_flags, 0x130);

    // Starts as 0xffff so that reading 0 proves the call wrote it. The source still has no flags
    // although the record already holds 0x130, because the setters touch only the record.
    uint32_t engineFlags = 0xffff;
    ASSERT_EQ(kyrAudio_GetAudioSourceFlags(context, c->cas_soundIndex, &engineFlags), 0);
    EXPECT_EQ(engineFlags, 0u);
    EXPECT_EQ(HUX_SetAudioSourceFlags(c), 0);
    ASSERT_EQ(kyrAudio_GetAudioSourceFlags(context, c->cas_soundIndex, &engineFlags), 0);
    EXPECT_EQ(engineFlags, 0x130u);

    EXPECT_EQ(HUX_SetDisableReflectionsOnSound(c, false), 0);
    EXPECT_EQ(c->cas_flags, 0x30);

    // The record-only setters ignore the mark but not the address.
    HUXSpatializerInstance* freeOne = HUX_IndexToSpatializerInstance(kPoolSize - 1);
    EXPECT_EQ(HUX_SetDisableReflectionsOnSound(freeOne, true), 0);
    EXPECT_EQ(freeOne->cas_flags, 0x100);
    HUXSpatializerInstance foreign = *c;
    for (HUXSpatializerInstance* bad : {static_cast<HUXSpatializerInstance*>(nullptr), &foreign})
    {
        EXPECT_EQ(HUX_SetFrequencyHint(bad, 1), kyrError_AudioInvalidParam);
        EXPECT_EQ(HUX_SetDisableReflectionsOnSound(bad, true), kyrError_AudioInvalidParam);
        EXPECT_EQ(HUX_SetAudioSourceFlags(bad), kyrError_AudioInvalidParam);
    }
    // The push, unlike the two setters, needs a taken entry, since it writes to the source and not
    // just to the record.
    EXPECT_EQ(HUX_SetAudioSourceFlags(freeOne), kyrError_AudioInvalidParam);
}

TEST_F(HostLayerPool, InstanceSettersReachTheirSourceAndRefuseBadInstances)
{
    // Four floats serve for each property; slots that a reader does not use stay 0 through r{}, so
    // whole values can be compared.
    struct Readback
    {
        float v[4];
        bool operator==(const Readback& o) const
        {
            return v[0] == o.v[0] && v[1] == o.v[1] && v[2] == o.v[2] && v[3] == o.v[3];
        }
    };
    using Setter = std::function<kyrResult(HUXSpatializerInstance*)>;
    using Reader = std::function<Readback(int)>;
    const Reader position = [&](int i)
    {
        Readback r{};
        EXPECT_EQ(kyrAudio_GetAudioSourcePos(context, i, &r.v[0], &r.v[1], &r.v[2]), 0);
        return r;
    };
    const Reader attenuation = [&](int i)
    {
        Readback r{};
        kyrAudioSourceAttenuationMode mode = kyrAudioSourceAttenuationMode_None;
        EXPECT_EQ(kyrAudio_GetAudioSourceAttenuationMode(context, i, &mode, &r.v[1]), 0);
        r.v[0] = static_cast<float>(mode);
        return r;
    };
    const Reader range = [&](int i)
    {
        Readback r{};
        EXPECT_EQ(kyrAudio_GetAudioSourceRange(context, i, &r.v[0], &r.v[1]), 0);
        return r;
    };
    const Reader radius = [&](int i)
    {
        Readback r{};
        EXPECT_EQ(kyrAudio_GetAudioSourceRadius(context, i, &r.v[0]), 0);
        return r;
    };
    const float pi = 3.14159265f;
    // Rows run in order on one source and their effects stay. The two fixed rows therefore need
    // different scales, 0.25 and 0.75, or the second could pass on the value left by the first.
    const struct
    {
        const char* name;
        Setter set;
        Reader read;
        Readback expected;
        float tolerance;
    } cases[] = {
        {"xyz",
         [](HUXSpatializerInstance* c) { return HUX_SetSoundPositionXYZ(c, 1, -2, 3, 2); },
         position,
         {{2, -4, 6, 0}},
         0},
        // Azimuth a quarter turn right, elevation 30 degrees, 1.5 m scaled by 2.
        {"dae",
         [&](HUXSpatializerInstance* c) { return HUX_SetSoundPositionDAE(c, 1.5f, pi / 2, pi / 6, 2); },
         position,
         {{3 * 0.8660254f, 1.5f, 0, 0}},
         1e-5f},
        {"attenuation",
         [](HUXSpatializerInstance* c) { return HUX_SetAttenuation(c, 0.25f); },
         attenuation,
         {{float(kyrAudioSourceAttenuationMode_Fixed), 0.25f, 0, 0}},
         0},
        {"fixed",
         [](HUXSpatializerInstance* c) { return HUX_SetAttenuationFixed(c, 0.75f); },
         attenuation,
         {{float(kyrAudioSourceAttenuationMode_Fixed), 0.75f, 0, 0}},
         0},
        {"inverse square",
         [](HUXSpatializerInstance* c) { return HUX_SetAttenuationInverseSquare(c); },
         attenuation,
         {{float(kyrAudioSourceAttenuationMode_InverseSquare), 0, 0, 0}},
         0},
        {"range",
         [](HUXSpatializerInstance* c) { return HUX_SetAttenuationRange(c, 2, 40); },
         range,
         {{2, 40, 0, 0}},
         0},
        {"radius",
         [](HUXSpatializerInstance* c) { return HUX_SetSourceRadius(c, 0.8f); },
         radius,
         {{0.8f, 0, 0, 0}},
         0},
    };
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    HUXSpatializerInstance* freeOne = HUX_IndexToSpatializerInstance(kPoolSize - 1);
    ASSERT_NE(c, nullptr);
    // Copied after the take, so it looks like a taken entry in its fields and can be refused only
    // for its address.
    HUXSpatializerInstance foreign = *c;
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.name);
        const Readback freeBefore = t.read(freeOne->cas_soundIndex);
        for (HUXSpatializerInstance* bad : {static_cast<HUXSpatializerInstance*>(nullptr), &foreign, freeOne})
            EXPECT_EQ(t.set(bad), kyrError_AudioInvalidParam);
        EXPECT_TRUE(t.read(freeOne->cas_soundIndex) == freeBefore);

        ASSERT_EQ(t.set(c), 0);
        const Readback got = t.read(c->cas_soundIndex);
        // A tolerance of 0 makes this an exact comparison; only the dae row, which goes through
        // sines and cosines, allows a small difference.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(got.v[k], t.expected.v[k], t.tolerance) << k;
    }
    // The position setters keep what they sent.
    EXPECT_NEAR(c->cas_x, 3 * 0.8660254f, 1e-5f);
    // Left by the dae row, the last to set a position: distance 1.5 * 2 = 3 and elevation 30
    // degrees give y = 3 * 0.5 = 1.5 and x = 3 * 0.8660 = 2.598.
    EXPECT_NEAR(c->cas_y, 1.5f, 1e-5f);
    EXPECT_NEAR(c->cas_z, 0.0f, 1e-5f);

    // A reset reaches the source: its fixed scale reads 1 again, its mode stays.
    EXPECT_EQ(HUX_ResetSpatializerInstance(&foreign), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_ResetSpatializerInstance(freeOne), kyrError_AudioInvalidParam);
    // The table left the mode at inverse square, so a fixed scale is set again to give the reset
    // something to undo.
    ASSERT_EQ(HUX_SetAttenuationFixed(c, 0.25f), 0);
    EXPECT_EQ(HUX_ResetSpatializerInstance(c), 0);
    const Readback afterReset = attenuation(c->cas_soundIndex);
    EXPECT_EQ(afterReset.v[0], float(kyrAudioSourceAttenuationMode_Fixed));
    EXPECT_EQ(afterReset.v[1], 1.0f);
}

TEST_F(HostLayerPool, ListenerPositionIsScaledAndDirectionsAreNot)
{
    ASSERT_EQ(HUX_SetListenerVectors(1, 2, -3, 0, 0, -1, 0, 1, 0, 2), 0);
    float v[9];
    ASSERT_EQ(
        kyrAudio_GetListenerVectors(context, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]),
        0);
    // Position (1, 2, -3) times the scale 2 gives (2, 4, -6); scaling the directions too would
    // have given (0, 0, -2) and (0, 2, 0).
    const float expected[9] = {2, 4, -6, 0, 0, -1, 0, 1, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(v[i], expected[i], 1e-6f) << i;
}

TEST_F(HostLayerPoolAtLoad, ContextWideCallsWithoutAContext)
{
    EXPECT_EQ(HUX_SetListenerVectors(0, 0, 0, 0, 0, -1, 0, 1, 0, 1), kyrError_AudioUninitialized);
    // Not cached before initialisation, so the same range afterwards still reaches every source.
    EXPECT_EQ(HUX_SetFalloffRange(3, 30), kyrError_AudioUnknown);
    EXPECT_EQ(huxGlobalState().hux_FalloffNear, -1.0f);
    kyrAudioContext ctx = huxtest::initLayer();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(HUX_SetFalloffRange(3, 30), 0);
    float lo = 0, hi = 0;
    ASSERT_EQ(kyrAudio_GetAudioSourceRange(ctx, kPoolSize - 1, &lo, &hi), 0);
    EXPECT_EQ(lo, 3.0f);
    EXPECT_EQ(hi, 30.0f);

    // Before initialisation the wrappers write nothing (the block size is 0) and report a refusal.
    HUX_DeleteSpatializerContext();
    float out[4] = {7, 7, 7, 7};
    uint32_t status = 0;
    // Entry 0 was marked free by the initialisation and deletion keeps the marks, so it is not
    // taken here. The refusal writes a status of 1, but with a block size of 0 no output sample is
    // cleared and the 7 stays.
    EXPECT_EQ(HUX_SpatializeInterleaved(HUX_IndexToSpatializerInstance(0), 0, &status, nullptr, out, 1, 1),
              kyrError_AudioInvalidParam);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(out[0], 7.0f);
}

TEST_F(HostLayerPool, FalloffRangeIsCachedOnlyOnceEverySourceTookIt)
{
    const auto rangeOf = [&](int i)
    {
        float lo = 0, hi = 0;
        EXPECT_EQ(kyrAudio_GetAudioSourceRange(context, i, &lo, &hi), 0);
        return std::make_pair(lo, hi);
    };
    // A range the interface refuses is not cached and leaves every source as it was.
    EXPECT_EQ(HUX_SetFalloffRange(5, 5), kyrError_AudioInvalidParam);
    // Equal near and far limits are refused; caching them anyway would make a repeat look as if it
    // had already been applied.
    EXPECT_EQ(huxGlobalState().hux_FalloffNear, -1.0f);
    EXPECT_EQ(rangeOf(0), std::make_pair(0.25f, 250.0f));

    EXPECT_EQ(HUX_SetFalloffRange(1, 50), 0);
    for (int i = 0; i < kPoolSize; ++i)
        EXPECT_EQ(rangeOf(i), std::make_pair(1.0f, 50.0f)) << i;
    EXPECT_EQ(huxGlobalState().hux_FalloffNear, 1.0f);
    EXPECT_EQ(huxGlobalState().hux_FalloffFar, 50.0f);

    // The same range again does not reach the sources.
    ASSERT_EQ(kyrAudio_SetAudioSourceRange(context, 4, 2, 20), 0);
    // Source 4 was changed directly through the interface, and the repeated range does not restore
    // it, since it equals the cached one. A host has to pass a different range, or set the source
    // itself, to change it back.
    EXPECT_EQ(HUX_SetFalloffRange(1, 50), 0);
    EXPECT_EQ(rangeOf(4), std::make_pair(2.0f, 20.0f));

    // Clearing the cache with the context matters: the sources of a new context do not have this
    // range, and a stale cache would skip setting it.
    HUX_DeleteSpatializerContext();
    EXPECT_EQ(huxGlobalState().hux_FalloffNear, -1.0f);
    EXPECT_EQ(huxGlobalState().hux_FalloffFar, -1.0f);
}

// Two sources in the same state render the same block, so one, rendered with unity gains, is the
// reference for the other's ramp.
TEST_F(HostLayerPoolAtLoad, GainRampScalesEachFrameByTheAccumulatedGain)
{
    const int frames = 32;
    kyrAudioContext ctx = huxtest::initLayer(frames);
    ASSERT_NE(ctx, nullptr);
    const struct
    {
        float cur, prev;
        bool interleaved;
    } cases[] = {{0.5f, 1.0f, false}, {0.5f, 1.0f, true},  {0.3f, 0.9f, false}, {1.7f, 0.1f, true},
                 {1.0f, 0.0f, false}, {1.0f, 1.0f, false}, {1.0f, 1.0f, true}};
    kyrtest::Samples input(frames * 12);
    huxtest::fillNoise(input.data(), input.size(), 99);
    for (const auto& t : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << t.cur << " from " << t.prev << (t.interleaved ? " interleaved" : ""));
        // A new pair for each case has no earlier audio in its history. Nothing is freed: seven
        // cases take 14 entries, which fits the smaller pool of 32 too.
        HUXSpatializerInstance* ramped = HUX_GetAvailableSpatializerInstance();
        HUXSpatializerInstance* plain = HUX_GetAvailableSpatializerInstance();
        ASSERT_NE(plain, nullptr);
        for (HUXSpatializerInstance* c : {ramped, plain})
            ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 0.3f, 0.1f, -0.6f, 1), 0);

        // The frame gains, accumulated in single precision as a host would.
        std::vector<float> gains(frames);
        // The gain starts at prev and moves by (cur - prev) / 32 per frame, so with differing
        // gains cur itself is not reached in the block. From 1.0 to 0.5 the step is -0.015625:
        // frame 1 gets 0.984375 and frame 31 gets 0.515625. Adding the step matters, since prev +
        // k * step can round differently and the samples are compared exactly.
        float g = t.prev;
        for (int k = 0; k < frames; ++k, g += (t.cur - t.prev) / frames)
            gains[k] = g;
        if (t.cur == 0.5f && t.prev == 1.0f)
        {
            EXPECT_EQ(gains[1], 0.984375f);
            EXPECT_EQ(gains[31], 0.515625f);
        }

        double energy = 0;
        for (int block = 0; block < 12; ++block)
        {
            const float* in = input.data() + block * frames;
            kyrtest::Samples a(2 * frames), b(2 * frames);
            uint32_t sa = 0, sb = 0;
            if (t.interleaved)
            {
                ASSERT_EQ(HUX_SpatializeInterleaved(ramped, 0, &sa, in, a.data(), t.cur, t.prev), 0);
                // The reference comes straight from the interface.
                ASSERT_EQ(kyrAudio_SpatializeMonoSourceInterleaved(ctx, plain->cas_soundIndex, 0, &sb,
                                                                   b.data(), in),
                          0);
            }
            else
            {
                ASSERT_EQ(HUX_Spatialize(ramped, 0, &sa, in, a.data(), a.data() + frames, t.cur, t.prev), 0);
                ASSERT_EQ(kyrAudio_SpatializeMonoSourceLR(ctx, plain->cas_soundIndex, 0, &sb, b.data(),
                                                          b.data() + frames, in),
                          0);
            }
            EXPECT_EQ(sa, sb);
            for (int k = 0; k < frames; ++k)
            {
                // Frame 3, for example, is at 6 and 7 when interleaved, and at 3 and 35 when the
                // 32 right samples follow the 32 left ones.
                const int l = t.interleaved ? 2 * k : k;
                const int r = t.interleaved ? 2 * k + 1 : frames + k;
                ASSERT_EQ(a[l], b[l] * gains[k]) << block << " " << k;
                ASSERT_EQ(a[r], b[r] * gains[k]) << block << " " << k;
                energy += double(b[l]) * b[l];
            }
        }
        // Two silent outputs would pass the comparisons as well, so the reference has to carry
        // energy.
        EXPECT_GT(energy, 1e-3);
    }
}

TEST_F(HostLayerPool, WrappersRefuseBadInstancesWithSilence)
{
    const int frames = 512;
    HUXSpatializerInstance* taken = HUX_GetAvailableSpatializerInstance();
    ASSERT_NE(taken, nullptr);
    HUXSpatializerInstance* freeOne = HUX_IndexToSpatializerInstance(3);
    HUXSpatializerInstance foreign = *taken;
    kyrtest::Samples in(frames);
    huxtest::fillNoise(in.data(), in.size(), 3);
    for (HUXSpatializerInstance* bad : {static_cast<HUXSpatializerInstance*>(nullptr), freeOne, &foreign})
    {
        kyrtest::Samples left(frames), right(frames), out(2 * frames);
        for (int i = 0; i < frames; ++i)
            left[i] = right[i] = out[i] = out[frames + i] = 9.0f;
        uint32_t status = 0xab;
        EXPECT_EQ(HUX_Spatialize(bad, 0, &status, in.data(), left.data(), right.data(), 0.5f, 1),
                  kyrError_AudioInvalidParam);
        // The two wrappers differ here: the one with separate channels leaves the status as it
        // was, the interleaved one sets it to 1.
        EXPECT_EQ(status, 0xabu);
        EXPECT_EQ(HUX_SpatializeInterleaved(bad, 0, &status, in.data(), out.data(), 0.5f, 1),
                  kyrError_AudioInvalidParam);
        EXPECT_EQ(status, 1u);
        // A refused call still clears the whole block, so a host that ignores the result plays
        // silence instead of old buffer contents.
        for (int i = 0; i < frames; ++i)
        {
            ASSERT_EQ(left[i], 0.0f);
            ASSERT_EQ(right[i], 0.0f);
            ASSERT_EQ(out[i], 0.0f);
            ASSERT_EQ(out[frames + i], 0.0f);
        }
        // Null outputs and a null status are skipped.
        EXPECT_EQ(HUX_Spatialize(bad, 0, nullptr, in.data(), nullptr, nullptr, 0.5f, 1),
                  kyrError_AudioInvalidParam);
        EXPECT_EQ(HUX_SpatializeInterleaved(bad, 0, nullptr, in.data(), nullptr, 0.5f, 1),
                  kyrError_AudioInvalidParam);
    }
    // A taken instance with null outputs: the interface's refusal passes through, nothing is ramped.
    EXPECT_EQ(HUX_Spatialize(taken, 0, nullptr, in.data(), nullptr, nullptr, 0.5f, 1),
              kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_SpatializeInterleaved(taken, 0, nullptr, in.data(), nullptr, 0.5f, 1),
              kyrError_AudioInvalidParam);
}

TEST_F(HostLayerPool, SpatializeKeepsThePositionItRenderedAsThePrevious)
{
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 1, 2, 3, 2), 0);
    EXPECT_EQ(c->cas_xPrev + c->cas_yPrev + c->cas_zPrev, 0.0f);
    kyrtest::Samples out(2 * 512);
    uint32_t status = 0;
    // Null input is accepted here. Rendering, not setting, moves the previous position on, and it
    // keeps the scaled values: (1, 2, 3) * 2 = (2, 4, 6).
    EXPECT_EQ(HUX_SpatializeInterleaved(c, 0, &status, nullptr, out.data(), 1, 1), 0);
    EXPECT_EQ(c->cas_xPrev, 2.0f);
    EXPECT_EQ(c->cas_yPrev, 4.0f);
    EXPECT_EQ(c->cas_zPrev, 6.0f);
    // A misaligned output is refused by the interface; the previous position is still updated.
    ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 0, 0, -1, 1), 0);
    // The left buffer has one extra float, so that a block starting at its second element still
    // has room for 512 frames. That start is four bytes further on, which breaks the alignment.
    kyrtest::Samples left(513), right(512);
    EXPECT_EQ(HUX_Spatialize(c, 0, &status, nullptr, left.data() + 1, right.data(), 1, 1),
              kyrError_AudioBadAlignment);
    EXPECT_EQ(c->cas_zPrev, -1.0f);
}

TEST_F(HostLayerPool, NothingIsParkedWithoutRoomModelling)
{
    EXPECT_EQ(HUX_CalculateMaxTailSize(), 0.0f);
    EXPECT_EQ(HUX_AddSpatializerInstanceToDrainTail(nullptr), kyrError_AudioInvalidParam);
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    ASSERT_NE(c, nullptr);
    // With a tail of 0 there is nothing to play out, so the instance is freed at once and the
    // counter drops, just as in a normal free.
    EXPECT_EQ(HUX_AddSpatializerInstanceToDrainTail(c), 0);
    EXPECT_EQ(c->cas_useContext, HUXSpatializerInstance::CONTEXT_FREE_SOUND);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 0);
    // A free instance is not freed again.
    EXPECT_EQ(HUX_AddSpatializerInstanceToDrainTail(c), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 0);

    kyrtest::Samples left(512), right(512);
    EXPECT_EQ(HUX_DrainTail(left.data(), right.data()), kyrError_AudioUnknown);
    EXPECT_EQ(HUX_DrainTail(nullptr, nullptr), kyrError_AudioUnknown);
}

// With the pool full, a take gives up the tail parked in the lowest slot, slot 0 included, whatever
// the pool indices of the parked instances.
TEST_F(HostLayerPool, FullPoolGivesUpTheTailParkedInSlotZeroFirst)
{
    HUXRoomModel rm{};
    rm.rm_Enable = true;
    rm.rm_ReflectionOrder = 2;
    for (int i = 0; i < 3; ++i)
        rm.rm_Dimensions[i] = 5.0f;
    for (int i = 0; i < 6; ++i)
        rm.rm_ReflectionKs[i] = 0.5f;
    rm.rm_SharedReverbRangeMin = 1;
    rm.rm_SharedReverbRangeMax = 100;
    HUX_EnableEarlyReflections(rm);
    std::vector<HUXSpatializerInstance*> all;
    for (int i = 0; i < kPoolSize; ++i)
        all.push_back(HUX_GetAvailableSpatializerInstance());
    ASSERT_NE(all.back(), nullptr);

    // Slot 0 holds a higher pool index than slot 1.
    ASSERT_EQ(HUX_AddSpatializerInstanceToDrainTail(all[20]), kyrError_AudioUnknown);
    ASSERT_EQ(HUX_AddSpatializerInstanceToDrainTail(all[5]), kyrError_AudioUnknown);
    ASSERT_EQ(huxGlobalState().hux_DrainTail[0], all[20]);
    ASSERT_EQ(huxGlobalState().hux_DrainTail[1], all[5]);

    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), all[20]);
    EXPECT_EQ(huxGlobalState().hux_DrainTail[0], nullptr);
    EXPECT_EQ(huxGlobalState().hux_DrainTail[1], all[5]);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize);
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), all[5]);
    EXPECT_EQ(huxGlobalState().hux_DrainTail[1], nullptr);
    EXPECT_EQ(HUX_GetAvailableSpatializerInstance(), nullptr);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), kPoolSize);
}

// The mixer thread takes and renders while a host thread frees what it is handed: the pool marks,
// the counter and the profiler report stay consistent.
class HostLayerPoolConcurrency : public huxtest::Initialised
{
};

TEST_F(HostLayerPoolConcurrency, TakeAndSpatializeOnOneThreadFreeOnAnother)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    // Guards only the list of handed instances. The pool calls themselves run outside it, so the
    // layer has to keep its marks and counter consistent without help from the test.
    std::mutex handMutex;
    std::vector<HUXSpatializerInstance*> handed;
    std::atomic<bool> done{false};
    std::atomic<int> freed{0};

    const auto hostLoop = [&]
    {
        for (;;)
        {
            HUXSpatializerInstance* c = nullptr;
            bool finished = false;
            {
                std::lock_guard<std::mutex> lock(handMutex);
                if (!handed.empty())
                {
                    c = handed.back();
                    handed.pop_back();
                }
                // Read under the same lock as the pop. done is set only after the last push, so
                // done with an empty list means that nothing more will come. When the last
                // instance was just popped, it is freed first and the next pass ends the loop.
                finished = done.load() && handed.empty();
            }
            if (c)
            {
                // The free runs after the lock is released, so it can meet a take or a render on
                // the other thread.
                EXPECT_EQ(HUX_FreeSpatializerInstance(c), 0);
                ++freed;
            }
            else if (finished)
            {
                break;
            }
            EXPECT_GE(HUX_CurrentUsedSpatializerInstanceCount(), 0);
        }
    };
    std::thread host(hostLoop);

    const int frames = 512;
    kyrtest::Samples out(2 * frames);
    kyrtest::Samples in(frames);
    huxtest::fillNoise(in.data(), in.size(), 5);
    int takes = 0;
    for (int i = 0; i < 400; ++i)
    {
        HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
        // The pool can run dry when the host thread falls behind; the round is then skipped, so
        // takes may end below 400.
        if (!c) continue;
        ++takes;
        uint32_t status = 0;
        EXPECT_EQ(HUX_SetSoundPositionXYZ(c, 1, 0, -1, 1), 0);
        EXPECT_EQ(HUX_SpatializeInterleaved(c, 0, &status, in.data(), out.data(), 0.5f, 1), 0);
        // Handing over comes after rendering. Done earlier, the host thread could free the
        // instance while it is still being rendered.
        std::lock_guard<std::mutex> lock(handMutex);
        handed.push_back(c);
    }
    done = true;
    // The join must come before the checks: it makes freed final, and the thread uses locals of
    // this function until it ends.
    host.join();
    EXPECT_EQ(freed.load(), takes);
    EXPECT_EQ(HUX_CurrentUsedSpatializerInstanceCount(), 0);
    for (int i = 0; i < kPoolSize; ++i)
        EXPECT_EQ(HUX_IndexToSpatializerInstance(i)->cas_useContext,
                  HUXSpatializerInstance::CONTEXT_FREE_SOUND);
}

// Takes and frees of both pools report the used counts to the context's profiler; refused frees
// report nothing.
TEST_F(HostLayerPool, UsedCountsReachTheProfiler)
{
    // The port depends on the process id, as cases run in processes of their own and may run at
    // the same time. It falls between 20000 and 39999; a process id of 45123 gives 25123.
    ASSERT_EQ(HUX_SetProfilerPort(20000 + static_cast<int>(getpid() % 20000)), 0);
    ASSERT_EQ(HUX_SetProfilerEnabled(true), 0);
    AudioProfiler* profiler = kyrAudioContextProfiler(context);
    ASSERT_NE(profiler, nullptr);
    HUXSpatializerInstance* a = HUX_GetAvailableSpatializerInstance();
    HUXSpatializerInstance* b = HUX_GetAvailableSpatializerInstance();
    EXPECT_EQ(profiler->lastNumSounds, 2);
    EXPECT_EQ(HUX_FreeSpatializerInstance(a), 0);
    EXPECT_EQ(profiler->lastNumSounds, 1);
    EXPECT_EQ(HUX_FreeSpatializerInstance(a), kyrError_AudioInvalidParam);
    // The report follows the used count, so a refused second free must not lower it while b is
    // still held.
    EXPECT_EQ(profiler->lastNumSounds, 1);
    // Nothing is parked, so b is freed directly, and this path has to report to the profiler too.
    EXPECT_EQ(HUX_AddSpatializerInstanceToDrainTail(b), 0);
    EXPECT_EQ(profiler->lastNumSounds, 0);

    HUXAmbisonicInstance* first = nullptr;
    HUXAmbisonicInstance* second = nullptr;
    ASSERT_EQ(HUX_GetAvailableAmbisonicInstance(&first, 1), 0);
    ASSERT_EQ(HUX_GetAvailableAmbisonicInstance(&second, 2), 0);
    EXPECT_EQ(profiler->lastNumAmbixSounds, 2);
    EXPECT_EQ(HUX_FreeAmbisonicInstance(second), 0);
    EXPECT_EQ(HUX_FreeAmbisonicInstance(second), kyrError_AudioInvalidParam);
    EXPECT_EQ(profiler->lastNumAmbixSounds, 1);
    EXPECT_EQ(HUX_SetProfilerEnabled(false), 0);
}
