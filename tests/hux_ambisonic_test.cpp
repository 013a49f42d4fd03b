// Host layer: the ambisonic pool, its streams and the seven stream functions.
#include "hux_fixture.h"
#include "support/audio_context.h"

#include <vector>

namespace
{
// Checks that the ambisonic pool hands out eight first-order instances and one second-order
// instance, and that an instance drives a decoder stream of its own. An instance comes from
// take(), goes through the per-stream calls and returns through HUX_FreeAmbisonicInstance. Results
// are compared with the same calls made directly on the instance's stream, or on a reference
// stream built beside it. The pool and its counter live in one process-wide record, so the cases
// count on the fixture for a fresh start and need not free what they took.
class HostLayerAmbisonic : public huxtest::Initialised
{
};
class HostLayerAmbisonicAtLoad : public huxtest::FreshProcess
{
};

constexpr int kFrames = 512;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A refused call that
// leaves asi alone comes back as null.
HUXAmbisonicInstance* take(int order)
{
    HUXAmbisonicInstance* asi = nullptr;
    EXPECT_EQ(HUX_GetAvailableAmbisonicInstance(&asi, order), 0);
    return asi;
}

// One block of a first- or second-order AmbiX field through a stream; returns the energy of the output.
double render(HUXAmbisonicInstance* asi, int channels, unsigned seed, bool silent, kyrtest::Samples& out)
{
    // The channel count follows the order as (order + 1) squared: 4 for first order, 9 for second,
    // so a first-order block is 4 * 512 = 2048 samples. A silent block is the buffer as
    // constructed, which relies on Samples starting at zero.
    kyrtest::Samples in(channels * kFrames);
    if (!silent) huxtest::fillNoise(in.data(), in.size(), seed);
    EXPECT_EQ(HUX_SpatializeAmbisonicInterleaved(asi, in.data(), out.data()), 0);
    double e = 0;
    // Sums squares in double over both output channels, so a result of exactly 0 means that all
    // 1024 samples are zero.
    for (int i = 0; i < 2 * kFrames; ++i)
        e += double(out[i]) * out[i];
    return e;
}
} // namespace

TEST_F(HostLayerAmbisonic, PoolHandsOutEightFirstOrderAndOneSecondOrderInstance)
{
    const HUXGlobalState& s = huxGlobalState();
    for (int i = 0; i < 8; ++i)
    {
        HUXAmbisonicInstance* asi = take(1);
        EXPECT_EQ(asi, &s.hux_Ambisonics[i]);
        EXPECT_TRUE(asi->as_inUse);
    }
    // The pointer's own address is a non-null value that no pool entry can have, so a refused call
    // that wrote anything, even null, would show up against sentinel.
    HUXAmbisonicInstance* unchanged = reinterpret_cast<HUXAmbisonicInstance*>(&unchanged);
    HUXAmbisonicInstance* const sentinel = unchanged;
    EXPECT_EQ(HUX_GetAvailableAmbisonicInstance(&unchanged, 1), kyrError_AudioNoAvailableAmbisonicInstance);
    EXPECT_EQ(unchanged, sentinel);
    EXPECT_EQ(take(2), &s.hux_Ambisonics2ndOrder);
    EXPECT_EQ(HUX_GetAvailableAmbisonicInstance(&unchanged, 2), kyrError_AudioNoAvailableAmbisonicInstance);
    // Orders other than 1 and 2 have no pool; they are refused as bad parameters, not as an
    // exhausted pool.
    for (int order : {0, 3, -1})
        EXPECT_EQ(HUX_GetAvailableAmbisonicInstance(&unchanged, order), kyrError_AudioInvalidParam) << order;
    EXPECT_EQ(unchanged, sentinel);
    EXPECT_EQ(HUX_GetAvailableAmbisonicInstance(nullptr, 1), kyrError_AudioInvalidParam);
    EXPECT_EQ(s.hux_TotalCurrentlyUsedAmbisonicSounds, 9);

    // The lowest free index comes back; frees accept only taken pool entries.
    HUXAmbisonicInstance* second = const_cast<HUXAmbisonicInstance*>(&s.hux_Ambisonics[2]);
    EXPECT_EQ(HUX_FreeAmbisonicInstance(second), 0);
    EXPECT_FALSE(second->as_inUse);
    EXPECT_EQ(s.hux_TotalCurrentlyUsedAmbisonicSounds, 8);
    HUXAmbisonicInstance foreign = *second;
    // A second free, a record outside the pool and null are refused alike, and the counter stays
    // at 8 instead of dropping once per attempt.
    for (HUXAmbisonicInstance* bad : {second, &foreign, static_cast<HUXAmbisonicInstance*>(nullptr)})
        EXPECT_EQ(HUX_FreeAmbisonicInstance(bad), kyrError_AudioInvalidParam);
    EXPECT_EQ(s.hux_TotalCurrentlyUsedAmbisonicSounds, 8);
    EXPECT_EQ(take(1), second);
    EXPECT_EQ(s.hux_TotalCurrentlyUsedAmbisonicSounds, 9);
}

// Each instance decodes exactly like an AmbiX stream of its order made directly through the interface.
TEST_F(HostLayerAmbisonic, StreamsAreAmbiXOfTheirOrderAtTheBlockSize)
{
    const HUXGlobalState& s = huxGlobalState();
    const struct
    {
        int order, channels;
    } cases[] = {{1, 4}, {2, 9}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.order);
        HUXAmbisonicInstance* asi = take(c.order);
        ASSERT_NE(asi, nullptr);
        ASSERT_NE(asi->as_Stream, nullptr);
        EXPECT_EQ(asi->as_BufferSize, kFrames);
        kyrAudioAmbisonicStream reference = nullptr;
        // Same rate, block size and format as the layer's stream, and equally unused, so both
        // start with the same history.
        ASSERT_EQ(kyrAudio_CreateAmbisonicStream(context, 48000, kFrames, kyrAudioAmbisonicFormat_AmbiX,
                                                 c.order, &reference),
                  0);
        // Three different blocks, seeds 40 to 42, let the second and third depend on history
        // carried over from the one before, which a single block would not compare.
        for (int block = 0; block < 3; ++block)
        {
            kyrtest::Samples in(c.channels * kFrames), out(2 * kFrames), expected(2 * kFrames);
            huxtest::fillNoise(in.data(), in.size(), 40 + block);
            ASSERT_EQ(HUX_SpatializeAmbisonicInterleaved(asi, in.data(), out.data()), 0);
            ASSERT_EQ(kyrAudio_ProcessAmbisonicStreamInterleaved(context, reference, in.data(),
                                                                 expected.data(), kFrames),
                      0);
            for (int i = 0; i < 2 * kFrames; ++i)
                ASSERT_EQ(out[i], expected[i]) << block << " " << i;
        }
        kyrAudio_DestroyAmbisonicStream(reference);
    }
    // At most one first-order instance was taken, yet all eight have a stream: streams are made at
    // initialisation, not when an instance is taken.
    for (const HUXAmbisonicInstance& a : s.hux_Ambisonics)
    {
        EXPECT_NE(a.as_Stream, nullptr);
        EXPECT_EQ(a.as_BufferSize, kFrames);
    }
}

TEST_F(HostLayerAmbisonic, TakingAnInstanceAgainResetsItsStream)
{
    HUXAmbisonicInstance* asi = take(1);
    HUXAmbisonicInstance* other = take(1);
    kyrtest::Samples out(2 * kFrames);
    ASSERT_GT(render(asi, 4, 1, false, out), 0.0);
    ASSERT_GT(render(other, 4, 1, false, out), 0.0);
    // Without a reset the decoder's history still sounds in a silent block ...
    EXPECT_GT(render(other, 4, 0, true, out), 0.0);
    // ... after a free and a new take it does not.
    ASSERT_EQ(HUX_FreeAmbisonicInstance(asi), 0);
    // The other instance still holds index 1, so index 0 is the lowest free one again and the
    // retaken entry is the one with noise in its history.
    ASSERT_EQ(take(1), asi);
    EXPECT_EQ(render(asi, 4, 0, true, out), 0.0);
    // The explicit reset does the same.
    ASSERT_GT(render(other, 4, 2, false, out), 0.0);
    // New noise was rendered first, since the silent block further up may already have flushed the
    // history and would make the reset look effective by itself.
    EXPECT_EQ(HUX_ResetAmbisonicInstance(other), 0);
    EXPECT_EQ(render(other, 4, 0, true, out), 0.0);
}

TEST_F(HostLayerAmbisonic, StreamFunctionsReachTheStream)
{
    HUXAmbisonicInstance* asi = take(1);
    // Neither triple, (0.2, 0.1, -2) nor (0, 3, 0.5), has unit length, and both must read back
    // unchanged, so no normalising or reordering happens on the way.
    ASSERT_EQ(HUX_SetAmbisonicSourceVectors(asi, 0.2f, 0.1f, -2, 0, 3, 0.5f), 0);
    float v[6];
    ASSERT_EQ(kyrAudio_GetAmbisonicOrientation(asi->as_Stream, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    const float expected[6] = {0.2f, 0.1f, -2, 0, 3, 0.5f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(v[i], expected[i]) << i;

    // Layouts, their speaker counts and the positions of the cube, each as the interface reports them.
    const int layouts[] = {0, 1, 2, 3, 4, 5, -1, -2};
    for (int layout : layouts)
    {
        SCOPED_TRACE(layout);
        ASSERT_EQ(HUX_SetAmbisonicSpeakerLayout(asi, layout), 0);
        int got = 99;
        ASSERT_EQ(HUX_GetAmbisonicSpeakerLayout(asi, &got), 0);
        EXPECT_EQ(got, layout);
        // Different start values keep the two counts from matching when neither call writes.
        int count = -1, direct = -2;
        ASSERT_EQ(HUX_GetAmbisonicSpeakerCount(asi, &count), 0);
        ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerCount(asi->as_Stream, &direct), 0);
        EXPECT_EQ(count, direct);
        for (int i = 0; i < count; ++i)
        {
            float x, y, z, dx, dy, dz;
            ASSERT_EQ(HUX_GetAmbisonicSpeakerPosition(asi, i, &x, &y, &z), 0);
            ASSERT_EQ(kyrAudio_GetAmbisonicSpeakerPosition(asi->as_Stream, i, &dx, &dy, &dz), 0);
            EXPECT_EQ(x, dx);
            EXPECT_EQ(y, dy);
            EXPECT_EQ(z, dz);
        }
    }
    int count = 0;
    ASSERT_EQ(HUX_SetAmbisonicSpeakerLayout(asi, HUXAmbisonicInstance::VirtualSpeakerMode), 0);
    ASSERT_EQ(HUX_GetAmbisonicSpeakerCount(asi, &count), 0);
    EXPECT_EQ(count, 8);
    // Layout 6 is one past the highest accepted value. The query after it starts from 0 and must
    // still report the cube, 2, so a refused layout leaves the old one in place.
    EXPECT_EQ(HUX_SetAmbisonicSpeakerLayout(asi, 6), kyrError_AudioInvalidParam);
    int layout = 0;
    ASSERT_EQ(HUX_GetAmbisonicSpeakerLayout(asi, &layout), 0);
    EXPECT_EQ(layout, HUXAmbisonicInstance::VirtualSpeakerMode);

    // Null pointers, refused by the layer or by the interface.
    float x = 0, y = 0, z = 0;
    EXPECT_EQ(HUX_GetAmbisonicSpeakerPosition(asi, 0, &x, nullptr, &z), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_GetAmbisonicSpeakerPosition(asi, 0, nullptr, &y, &z), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_GetAmbisonicSpeakerPosition(asi, 0, &x, &y, nullptr), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_GetAmbisonicSpeakerPosition(asi, 8, &x, &y, &z), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_GetAmbisonicSpeakerLayout(asi, nullptr), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_GetAmbisonicSpeakerCount(asi, nullptr), kyrError_AudioInvalidParam);
    kyrtest::Samples in(4 * kFrames), out(2 * kFrames);
    EXPECT_EQ(HUX_SpatializeAmbisonicInterleaved(asi, nullptr, out.data()), kyrError_AudioInvalidParam);
    // The calls run while the table is built, in row order, and the loop below only compares
    // results. The other arguments are usable, which leaves the null instance as the reason for
    // each refusal.
    const struct
    {
        const char* name;
        kyrResult result;
    } nullInstance[] = {
        {"reset", HUX_ResetAmbisonicInstance(nullptr)},
        {"vectors", HUX_SetAmbisonicSourceVectors(nullptr, 0, 0, -1, 0, 1, 0)},
        {"process", HUX_SpatializeAmbisonicInterleaved(nullptr, in.data(), out.data())},
        {"set layout", HUX_SetAmbisonicSpeakerLayout(nullptr, 2)},
        {"get layout", HUX_GetAmbisonicSpeakerLayout(nullptr, &layout)},
        {"count", HUX_GetAmbisonicSpeakerCount(nullptr, &count)},
        {"position", HUX_GetAmbisonicSpeakerPosition(nullptr, 0, &x, &y, &z)},
    };
    for (const auto& n : nullInstance)
        EXPECT_EQ(n.result, kyrError_AudioInvalidParam) << n.name;
}

// Before initialisation (and after deletion) the instances have no stream: taking works, the stream
// calls are the interface's refusals, reset and orientation still answer 0, and a refused layout
// query leaves the host's value alone.
TEST_F(HostLayerAmbisonicAtLoad, InstancesWithoutAStream)
{
    // Round 0 runs at load and round 1 after the deletion that ends round 0, so both ways of
    // having no stream go through the same checks.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        HUXAmbisonicInstance* asi = take(1);
        ASSERT_NE(asi, nullptr);
        EXPECT_EQ(asi->as_Stream, nullptr);
        EXPECT_EQ(HUX_ResetAmbisonicInstance(asi), 0);
        EXPECT_EQ(HUX_SetAmbisonicSourceVectors(asi, 0, 0, -1, 0, 1, 0), 0);
        int layout = 77, count = 77;
        EXPECT_EQ(HUX_GetAmbisonicSpeakerLayout(asi, &layout), kyrError_AudioInvalidParam);
        EXPECT_EQ(layout, 77);
        EXPECT_EQ(HUX_GetAmbisonicSpeakerCount(asi, &count), kyrError_AudioInvalidParam);
        EXPECT_EQ(HUX_SetAmbisonicSpeakerLayout(asi, 2), kyrError_AudioInvalidParam);
        kyrtest::Samples in(4 * kFrames), out(2 * kFrames);
        EXPECT_NE(HUX_SpatializeAmbisonicInterleaved(asi, in.data(), out.data()), 0);
        EXPECT_EQ(HUX_FreeAmbisonicInstance(asi), 0);

        // Initialise, hold an instance across the deletion, then go round again without a stream.
        ASSERT_NE(huxtest::initLayer(), nullptr);
        HUXAmbisonicInstance* held = take(1);
        EXPECT_NE(held->as_Stream, nullptr);
        // Deletion takes the stream away but not the in-use mark, so a host keeps ownership of the
        // instance and still has to free it.
        HUX_DeleteSpatializerContext();
        EXPECT_EQ(held->as_Stream, nullptr);
        EXPECT_TRUE(held->as_inUse);
        EXPECT_EQ(HUX_FreeAmbisonicInstance(held), 0);
    }
}
