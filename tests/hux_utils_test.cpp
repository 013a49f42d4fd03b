// Host layer: block converters, the ambisonic scratch hand-out and the pass-through functions.
#include "hux_fixture.h"
#include "support/audio_context.h"
#include "KYR_Audio_Internal.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_VolumetricMath.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using huxtest::kPoolSize;

namespace
{
// Tests here call initLayer themselves, so whatever they run ahead of that call meets a layer that
// has not been given a block size.
class HostLayerConverters : public huxtest::FreshProcess
{
};

// A sample that names its channel and frame, so a misplaced copy shows where it came from.
float tag(int channel, int frame)
{
    // The tests compare tags with exact equality, which works because they are whole numbers a
    // float holds exactly: channel 7, frame 511 gives 700511, far below 2^24. Frame numbers must
    // stay under 100000, or one channel's tags would run into the next channel's.
    return static_cast<float>(channel * 100000 + frame);
}

// An interleaved buffer built frame by frame, each frame's channels appended in order.
std::vector<float> interleavedReference(int channels, int frames)
{
    std::vector<float> out;
    // With frames in the outer loop, channel j of frame k lands at index k * channels + j. Two
    // channels and three frames give 0, 100000, 1, 100001, 2, 100002.
    for (int k = 0; k < frames; ++k)
        for (int j = 0; j < channels; ++j)
            out.push_back(tag(j, k));
    return out;
}

// Tags are zero or positive, so a destination still holding -7 cannot have received one. The value
// is exact in a float, so equality checks on it are reliable.
const float kUntouched = -7.0f;
} // namespace

TEST_F(HostLayerConverters, BlockConvertersWriteNothingBeforeInitialisation)
{
    // The interleaved source has 2 * 64 = 128 samples, so data() + 64 below is a valid second
    // block of 64 wherever a call wants two separate inputs.
    std::vector<float> interleaved = interleavedReference(2, 64), left(64, kUntouched), right(64, kUntouched),
                       mono(64, kUntouched), out(128, kUntouched);
    HUX_InterleavedToLR(interleaved.data(), 2, left.data(), right.data());
    HUX_StereoToMono(interleaved.data(), interleaved.data() + 64, mono.data());
    HUX_LRToInterleaved(interleaved.data(), interleaved.data() + 64, out.data(), 2);
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ(left[i], kUntouched);
        EXPECT_EQ(right[i], kUntouched);
        EXPECT_EQ(mono[i], kUntouched);
        EXPECT_EQ(out[i], kUntouched);
    }

    // The pointers start as a non-null junk value. Finding nullptr afterwards therefore proves
    // that the call wrote both outputs, rather than leaving them as they were.
    float* in = reinterpret_cast<float*>(1);
    float* outBuffer = reinterpret_cast<float*>(1);
    // Before initialisation the hand-out reports success, 0, together with two null pointers. A
    // caller has to test the pointers, because the return code does not tell it that there are no
    // buffers yet.
    EXPECT_EQ(HUX_GetAmbisonicScratchBuffers(&in, &outBuffer), 0);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(outBuffer, nullptr);
    EXPECT_EQ(HUX_GetAmbisonicScratchBuffers(nullptr, &outBuffer), kyrError_AudioInvalidParam);
    EXPECT_EQ(HUX_GetAmbisonicScratchBuffers(&in, nullptr), kyrError_AudioInvalidParam);

    // After initialisation the hand-out gives the layer's blocks: nine channels in, two out.
    ASSERT_NE(huxtest::initLayer(256), nullptr);
    ASSERT_EQ(HUX_GetAmbisonicScratchBuffers(&in, &outBuffer), 0);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(outBuffer, nullptr);
    EXPECT_EQ(in, huxGlobalState().hux_AmbisonicInChannels);
    EXPECT_EQ(outBuffer, huxGlobalState().hux_AmbisonicOutChannels);
    // The allocator may round a request up, so its usable size is compared with >=. For 256 frames
    // the minimum is 9 * 256 * 4 = 9216 bytes in and 2 * 256 * 4 = 2048 bytes out. The query is
    // valid only for pointers that come straight from malloc's family, so a change of allocator
    // for these blocks must change this check too.
    EXPECT_GE(malloc_usable_size(in), 9 * 256 * sizeof(float));
    EXPECT_GE(malloc_usable_size(outBuffer), 2 * 256 * sizeof(float));
}

TEST_F(HostLayerConverters, BlockConvertersMoveOneBlockOfChannelsZeroAndOne)
{
    const int frames = 64;
    ASSERT_NE(huxtest::initLayer(frames), nullptr);
    for (int channels = 2; channels <= 8; ++channels)
    {
        SCOPED_TRACE(channels);
        // One frame more than a block, which must stay untouched.
        const std::vector<float> source = interleavedReference(channels, frames + 1);
        std::vector<float> left(frames + 1, kUntouched), right(frames + 1, kUntouched);
        // The converter takes no frame count: it moves the block length given to initLayer, 64
        // here. The spare 65th frame in the source and both destinations would expose a copy that
        // runs one frame too far.
        HUX_InterleavedToLR(source.data(), channels, left.data(), right.data());
        for (int k = 0; k < frames; ++k)
        {
            ASSERT_EQ(left[k], tag(0, k));
            ASSERT_EQ(right[k], tag(1, k));
        }
        EXPECT_EQ(left[frames], kUntouched);
        EXPECT_EQ(right[frames], kUntouched);

        // Back into a buffer whose other channels keep what they held.
        std::vector<float> target = interleavedReference(channels, frames + 1);
        // Turning v into -v - 1 makes each old value a negative whole number, including the 0 of
        // channel 0, frame 0. For example tag(1, 5) = 100005 becomes -100006. The values stay
        // distinct, so a channel overwritten by a neighbour's old content is noticed.
        for (float& v : target)
            v = -v - 1.0f;
        const std::vector<float> before = target;
        std::vector<float> l(frames), r(frames);
        for (int k = 0; k < frames; ++k)
        {
            // Quarters and halves are exact in a float, which permits exact comparison, and they
            // cannot equal the whole numbers already in the target. The opposite signs tell left
            // from right if the two are swapped.
            l[k] = 0.25f + k;
            r[k] = -0.5f - k;
        }
        HUX_LRToInterleaved(l.data(), r.data(), target.data(), channels);
        for (size_t p = 0; p < target.size(); ++p)
        {
            // The flat index is split back into frame and channel. With 3 channels, p = 7 is frame
            // 2, channel 1, so r[2] = -2.5 is expected there. Channels from 2 upwards, and the
            // whole extra frame, must still equal the earlier copy.
            const int k = static_cast<int>(p) / channels, j = static_cast<int>(p) % channels;
            const float expected = k >= frames ? before[p] : j == 0 ? l[k] : j == 1 ? r[k] : before[p];
            ASSERT_EQ(target[p], expected) << "frame " << k << " channel " << j;
        }
    }

    std::vector<float> left(frames), right(frames), mono(frames + 1, kUntouched);
    for (int k = 0; k < frames; ++k)
    {
        left[k] = 0.1f * k;
        right[k] = 3.0f - 0.7f * k;
    }
    // Mono is the mean of the two sides: at k = 10 left is 1 and right is -4, which gives -1.5.
    // The expected value adds its terms in another order than the stored inputs did, so the
    // comparison allows a few units of rounding.
    HUX_StereoToMono(left.data(), right.data(), mono.data());
    for (int k = 0; k < frames; ++k)
        EXPECT_FLOAT_EQ(mono[k], (0.1f * k + 3.0f - 0.7f * k) / 2) << k;
    EXPECT_EQ(mono[frames], kUntouched);

    // Fewer than two channels, or a null block, write nothing.
    std::vector<float> six = interleavedReference(6, frames);
    // l and r are shared by all the refused calls that follow and are checked once at the end. One
    // stray write from any of those calls into them is enough to fail the test.
    std::vector<float> l(frames, kUntouched), r(frames, kUntouched);
    for (int channels : {1, 0, -3})
    {
        HUX_InterleavedToLR(six.data(), channels, l.data(), r.data());
        HUX_LRToInterleaved(left.data(), right.data(), l.data(), channels);
    }
    HUX_InterleavedToLR(nullptr, 2, l.data(), r.data());
    HUX_InterleavedToLR(six.data(), 2, nullptr, r.data());
    HUX_InterleavedToLR(six.data(), 2, l.data(), nullptr);
    // l holds 64 samples, half of what a two-channel interleaved block needs. These calls
    // therefore depend on the null check coming before the first write.
    HUX_LRToInterleaved(nullptr, right.data(), l.data(), 2);
    HUX_LRToInterleaved(left.data(), nullptr, l.data(), 2);
    HUX_LRToInterleaved(left.data(), right.data(), nullptr, 2);
    HUX_StereoToMono(nullptr, right.data(), l.data());
    HUX_StereoToMono(left.data(), nullptr, l.data());
    HUX_StereoToMono(left.data(), right.data(), nullptr);
    for (int k = 0; k < frames; ++k)
    {
        ASSERT_EQ(l[k], kUntouched);
        ASSERT_EQ(r[k], kUntouched);
    }
}

TEST(HostLayerChannelConverters, ChannelsToAndFromInterleaved)
{
    for (int channels = 2; channels <= 8; ++channels)
        for (int frames : {1, 3, 512})
        {
            SCOPED_TRACE(testing::Message() << channels << " channels of " << frames);
            std::vector<std::vector<float>> separate(channels, std::vector<float>(frames));
            std::vector<float*> pointers;
            for (int j = 0; j < channels; ++j)
            {
                for (int k = 0; k < frames; ++k)
                    separate[j][k] = tag(j, k);
                pointers.push_back(separate[j].data());
            }
            std::vector<float> interleaved(channels * frames + 1, kUntouched);
            ASSERT_EQ(HUX_ChannelsToInterleaved(pointers.data(), channels, frames, interleaved.data()), 0);
            const std::vector<float> expected = interleavedReference(channels, frames);
            for (size_t p = 0; p < expected.size(); ++p)
                ASSERT_EQ(interleaved[p], expected[p]) << p;
            EXPECT_EQ(interleaved.back(), kUntouched);

            std::vector<std::vector<float>> back(channels, std::vector<float>(frames + 1, kUntouched));
            std::vector<float*> backPointers;
            for (auto& c : back)
                backPointers.push_back(c.data());
            ASSERT_EQ(HUX_InterleavedToChannels(interleaved.data(), backPointers.data(), channels, frames),
                      0);
            for (int j = 0; j < channels; ++j)
            {
                for (int k = 0; k < frames; ++k)
                    ASSERT_EQ(back[j][k], tag(j, k));
                EXPECT_EQ(back[j][frames], kUntouched);
            }
        }

    float a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    float* two[2] = {a, b};
    float out[6] = {};
    ASSERT_EQ(HUX_ChannelsToInterleaved(two, 2, 3, out), 0);
    const float expected[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out[i], expected[i]);

    // Refusals write nothing.
    float sentinel[6] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    float* sentinels[2] = {sentinel, sentinel + 3};
    float* firstMissing[2] = {nullptr, b};
    float* secondMissing[2] = {a, nullptr};
    float* sentinelsFirstMissing[2] = {nullptr, sentinel + 3};
    float* sentinelsSecondMissing[2] = {sentinel, nullptr};
    const struct
    {
        float** channels;
        int numChannels, frames;
        float* interleaved;
        float** channelsOut; // what the reverse conversion is handed
    } refused[] = {{two, 1, 3, sentinel, sentinels},
                   {nullptr, 2, 3, sentinel, nullptr},
                   {two, 2, 0, sentinel, sentinels},
                   {two, 2, -1, sentinel, sentinels},
                   {two, 2, 3, nullptr, sentinels},
                   {two, -2, 3, sentinel, sentinels},
                   {firstMissing, 2, 3, sentinel, sentinelsFirstMissing},
                   {secondMissing, 2, 3, sentinel, sentinelsSecondMissing}};
    for (const auto& r : refused)
    {
        EXPECT_EQ(HUX_ChannelsToInterleaved(r.channels, r.numChannels, r.frames, r.interleaved),
                  kyrError_AudioInvalidParam);
        EXPECT_EQ(HUX_InterleavedToChannels(r.interleaved, r.channelsOut, r.numChannels, r.frames),
                  kyrError_AudioInvalidParam);
    }
    for (float v : sentinel)
        EXPECT_EQ(v, kUntouched);
}

// Pass-throughs: each reaches its interface function, shown by an effect read back through the
// interface (or, for the profiler, the network).
namespace
{
// Tests that compare a layer call with the matching interface call on `context`, or with state
// read out of it, and so need an initialised layer.
class HostLayerPassThrough : public huxtest::Initialised
{
};
// Tests for calls made while no context exists: some must be refused, others must work regardless.
class HostLayerPassThroughAtLoad : public huxtest::FreshProcess
{
};

// Whether a UDP port of this machine is held by someone (the profiler's server).
bool udpPortHeld(int port)
{
    // The probe tries to bind the port itself on every local address. Failure with EADDRINUSE
    // means somebody has it; a failure for another reason, or having no socket at all, counts as
    // not held.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // errno is read in the same expression as bind, before close, which may overwrite it.
    const bool held =
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno == EADDRINUSE;
    // Closing the probe gives the port back, so asking whether it is free does not keep the
    // profiler from taking it next.
    close(s);
    return held;
}

int isEnabled(kyrAudioContext ctx, kyrAudioEnable what)
{
    // The start value -1 matches neither expected answer, 0 nor 1, so a query that writes nothing
    // cannot pass for a disabled feature.
    int on = -1;
    EXPECT_EQ(kyrAudio_IsEnabled(ctx, what, &on), 0);
    return on;
}
} // namespace

TEST_F(HostLayerPassThrough, ContextFreeQueries)
{
    int major = 0, minor = 0, patch = 0;
    EXPECT_STREQ(HUX_GetKYRAudioVersion(&major, &minor, &patch), "1.18.0");
    // The three parts are folded into one number: 1 * 10000 + 18 * 100 + 0 = 11800. Swapped
    // outputs would give another sum.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 11800);

    // Either limit may be left out by passing null, independently of the other. The four rows
    // cover both, one or neither being asked for.
    const struct
    {
        bool min, max;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto& c : cases)
    {
        int lo = -1, hi = -1;
        HUX_GetSampleRateRange(c.min ? &lo : nullptr, c.max ? &hi : nullptr);
        EXPECT_EQ(lo, c.min ? 16000 : -1);
        EXPECT_EQ(hi, c.max ? 48000 : -1);
    }
}

TEST_F(HostLayerPassThrough, ProfilerSwitchAndPortReachTheContextsProfiler)
{
    // Deriving the port from the process id spreads test processes running at the same time over
    // 20000 to 39999. Process 45123, for example, uses 25123.
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    // The port has to be free beforehand; otherwise the held result below could come from an
    // unrelated program.
    ASSERT_FALSE(udpPortHeld(port));
    // The port is chosen before the profiler is switched on, and the probe then looks for the
    // server on that very port. The last probe runs straight after the switch-off, so the port
    // must be released by the time that call returns.
    EXPECT_EQ(HUX_SetProfilerPort(port), 0);
    EXPECT_EQ(HUX_SetProfilerEnabled(true), 0);
    EXPECT_TRUE(udpPortHeld(port));
    EXPECT_EQ(HUX_SetProfilerEnabled(false), 0);
    EXPECT_FALSE(udpPortHeld(port));
}

TEST_F(HostLayerPassThrough, ReflectionSwitchesBypassTheRoomModelCopy)
{
    // All four combinations are run, because the mixed rows reveal swapped arguments: {true,
    // false} must read back as 1 for room modelling and 0 for reverberation.
    const struct
    {
        bool reflections, reverb;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& c : cases)
    {
        HUX_SetReflectionsEnabled(c.reflections, c.reverb);
        EXPECT_EQ(isEnabled(context, kyrAudioEnable_SimpleRoomModeling), c.reflections ? 1 : 0);
        EXPECT_EQ(isEnabled(context, kyrAudioEnable_LateReverberation), c.reverb ? 1 : 0);
        // The switches act on the context alone. The layer's own room model keeps rm_Enable false
        // even while reflections are on, so that field cannot be used to tell whether they are
        // enabled.
        EXPECT_FALSE(huxGlobalState().hux_CurrentRoomModel.rm_Enable);
    }
}

TEST_F(HostLayerPassThroughAtLoad, WithoutAContextTheInterfaceRefuses)
{
    EXPECT_NE(HUX_SetProfilerEnabled(true), 0);
    EXPECT_NE(HUX_SetProfilerPort(2121), 0);
    // This call gives nothing back to check; the test needs it to return normally without a
    // context.
    HUX_SetReflectionsEnabled(true, true);
    void* internal = &internal;
    EXPECT_EQ(HUX_GetInternalContext(&internal), kyrError_AudioInvalidParam);
    // A failed load must leave the caller's index alone, so it starts at a value that is no slot
    // number.
    int index = -5;
    HUX_LoadHRTFDataSet("/nonexistent.kyrh", &index);
    EXPECT_EQ(index, -5);
    HUX_SetHRTFDataSetIndex(0);
    // At load every entry reads as taken, but there is no context: the guard holds.
    HUX_SetNearFieldDistance(HUX_IndexToSpatializerInstance(0), 0.5f);
    // The sample rate range does not depend on a context, so it is answered even here.
    int lo = 0;
    HUX_GetSampleRateRange(&lo, nullptr);
    EXPECT_EQ(lo, 16000);
}

namespace
{
// A data set file written from the context's current (built-in) set, in the test's temporary folder.
std::string writeBuiltinSet(kyrAudioContext ctx)
{
    void* internal = nullptr;
    EXPECT_EQ(kyrAudio_GetInternalContext(ctx, &internal), 0);
    // The interface hands out an untyped pointer. This cast is correct only while that pointer is
    // the address of an HRTFContext, so a change to what the interface returns must be matched
    // here and in currentSet.
    auto* engine = static_cast<KyrHQ::HRTFContext*>(internal);
    HRTFDataSet set = engine->hrtfManager.currentDataSet();
    // The process id in the name keeps parallel test processes from writing the same file. The
    // caller deletes the file.
    const std::string path = testing::TempDir() + "hux_passthrough_" + std::to_string(getpid()) + ".kyrh";
    EXPECT_EQ(writeHRTFDataSet(path.c_str(), &set, 48000), 0);
    return path;
}

// Returns an address so that callers can tell which set is selected. Comparing contents would not
// do, because the file loaded in the test is written from the built-in set.
const HRTFDataSet* currentSet(kyrAudioContext ctx)
{
    void* internal = nullptr;
    EXPECT_EQ(kyrAudio_GetInternalContext(ctx, &internal), 0);
    return &static_cast<KyrHQ::HRTFContext*>(internal)->hrtfManager.currentDataSet();
}
} // namespace

TEST_F(HostLayerPassThrough, SettingsReachTheContext)
{
    void* internal = nullptr;
    void* direct = nullptr;
    EXPECT_EQ(HUX_GetInternalContext(&internal), 0);
    ASSERT_EQ(kyrAudio_GetInternalContext(context, &direct), 0);
    EXPECT_NE(internal, nullptr);
    EXPECT_EQ(internal, direct);
    EXPECT_EQ(HUX_GetInternalContext(nullptr), kyrError_AudioInvalidParam);

    // A data set file written from the built-in set loads into slot 1 and becomes current when selected.
    const std::string path = writeBuiltinSet(context);
    // The built-in set's address is taken before the load, as the reference for the three
    // comparisons below. Loading alone must leave it current; selecting index 1 moves away from
    // it, and selecting index 0 returns to it.
    const auto* builtin = currentSet(context);
    int index = -1;
    HUX_LoadHRTFDataSet(path.c_str(), &index);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(currentSet(context), builtin);
    HUX_SetHRTFDataSetIndex(index);
    EXPECT_NE(currentSet(context), builtin);
    HUX_SetHRTFDataSetIndex(0);
    EXPECT_EQ(currentSet(context), builtin);
    std::remove(path.c_str());

    // These settings are read back from KyrHQ's own variables and not from the context. Both
    // switch positions are set in turn, so at least one of them is a real change whatever the
    // starting value was.
    HUX_SetHRTFModeSphericalHarmonicsEnabled(0);
    EXPECT_FALSE(KyrHQ::HRTF_ModeSHMangitudeEnabled.load());
    HUX_SetHRTFModeSphericalHarmonicsEnabled(1);
    EXPECT_TRUE(KyrHQ::HRTF_ModeSHMangitudeEnabled.load());
    HUX_SetHRTFSphericalHarmonicsOrder(3);
    EXPECT_EQ(KyrHQ::HRTF_SphericalHarmonicOrder.load(), 3);

    // The near-field distance goes only to a taken instance's source.
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    // The last pool entry stands for one that has not been handed out. Its cas_soundIndex still
    // names a source, whose distance can be watched for an unwanted change.
    HUXSpatializerInstance* freeOne = HUX_IndexToSpatializerInstance(kPoolSize - 1);
    // The copy has the same fields as the taken instance, its sound index included, but lives
    // outside the pool. The layer has to recognise instances by address: if it trusted the fields,
    // the 0.3 sent through the copy would replace the 0.4 on c's source and the last check would
    // fail.
    HUXSpatializerInstance foreign = *c;
    const float before = context->ACSources[freeOne->cas_soundIndex].nearfieldDistance;
    HUX_SetNearFieldDistance(c, 0.4f);
    EXPECT_EQ(context->ACSources[c->cas_soundIndex].nearfieldDistance, 0.4f);
    HUX_SetNearFieldDistance(freeOne, 0.3f);
    HUX_SetNearFieldDistance(&foreign, 0.3f);
    HUX_SetNearFieldDistance(nullptr, 0.3f);
    EXPECT_EQ(context->ACSources[freeOne->cas_soundIndex].nearfieldDistance, before);
    EXPECT_EQ(context->ACSources[c->cas_soundIndex].nearfieldDistance, 0.4f);
}

TEST_F(HostLayerPassThrough, AmbisonicHelpersMatchTheInterfaceAndKeepTheirGuards)
{
    const int n = 64;
    kyrtest::Samples mono(n);
    huxtest::fillNoise(mono.data(), n, 21);
    for (int order : {1, 2})
    {
        // Order n needs (n + 1)^2 channels, so the loop uses 4 and then 9, and each buffer holds
        // that many blocks of 64 samples.
        const int channels = (order + 1) * (order + 1);
        std::vector<float> got(channels * n, kUntouched), ambix(channels * n), fuma(channels * n);
        HUX_MonoToAmbisonic(mono.data(), 0.3f, 0.5f, -0.8f, order, got.data(), n);
        ASSERT_EQ(kyrAudio_MonoToAmbisonic(mono.data(), 0.3f, 0.5f, -0.8f, kyrAudioAmbisonicFormat_AmbiX,
                                           order, ambix.data(), n),
                  0);
        ASSERT_EQ(kyrAudio_MonoToAmbisonic(mono.data(), 0.3f, 0.5f, -0.8f, kyrAudioAmbisonicFormat_FuMa,
                                           order, fuma.data(), n),
                  0);
        // The layer's function has no format argument. Equality with the AmbiX result fixes which
        // format it uses, and the difference from FuMa shows that the comparison can tell the two
        // apart.
        EXPECT_EQ(got, ambix) << order;
        EXPECT_NE(got, fuma) << order;
        std::vector<float> untouched(channels * n, kUntouched);
        HUX_MonoToAmbisonic(nullptr, 0.3f, 0.5f, -0.8f, order, untouched.data(), n);
        HUX_MonoToAmbisonic(mono.data(), 0.3f, 0.5f, -0.8f, order, nullptr, n);
        EXPECT_EQ(untouched, std::vector<float>(channels * n, kUntouched));
    }

    std::vector<std::vector<float>> renders(4, std::vector<float>(2 * n));
    // Each of the four renders gets its own noise seed, 30 to 33, so passing them on in the wrong
    // order would change the mix.
    for (int r = 0; r < 4; ++r)
        huxtest::fillNoise(renders[r].data(), 2 * n, 30 + r);
    std::vector<float> got(2 * n, kUntouched), expected(2 * n);
    HUX_ProcessQuadBinaural(renders[0].data(), renders[1].data(), renders[2].data(), renders[3].data(), 0.6f,
                            0.2f, -0.8f, n, got.data());
    ASSERT_EQ(kyrAudio_ProcessQuadBinaural(renders[0].data(), renders[1].data(), renders[2].data(),
                                           renders[3].data(), 0.6f, 0.2f, -0.8f, n, expected.data()),
              0);
    EXPECT_EQ(got, expected);
    // Values 0 to 3 remove one input each, and 4 removes the destination. In that last round dst
    // is not passed at all, so the point is that the call returns.
    for (int missing = 0; missing < 5; ++missing)
    {
        std::vector<float> dst(2 * n, kUntouched);
        const float* in[4] = {renders[0].data(), renders[1].data(), renders[2].data(), renders[3].data()};
        if (missing < 4) in[missing] = nullptr;
        HUX_ProcessQuadBinaural(in[0], in[1], in[2], in[3], 0, 0, -1, n, missing == 4 ? nullptr : dst.data());
        EXPECT_EQ(dst, std::vector<float>(2 * n, kUntouched)) << missing;
    }
}

// An analyzer made and fed through the layer answers like one made and fed through the interface.
TEST_F(HostLayerPassThroughAtLoad, SpectrumAnalyzersAreTheInterfacesOwn)
{
    // The input is longer than one window, and 700 = 5 * 128 + 60 is not a whole number of half
    // windows, so the comparison also covers a feed that ends part way through one.
    const int channels = 4, window = 256, overlap = 128, frames = 700;
    HUXSpectrumAnalyzer viaLayer = nullptr;
    kyrAudioSpectrumAnalyzer direct = nullptr;
    HUX_CreateSpectrumAnalyzer(channels, window, overlap, &viaLayer);
    ASSERT_NE(viaLayer, nullptr);
    ASSERT_EQ(kyrAudio_CreateSpectrumAnalyzer(channels, window, overlap, &direct), 0);
    kyrtest::Samples block(channels * frames);
    huxtest::fillNoise(block.data(), block.size(), 8);
    HUX_SpectrumAnalyzerProcessBufferInterleaved(viaLayer, block.data(), frames);
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(direct, block.data(), frames), 0);

    const size_t length = static_cast<size_t>(channels) * window;
    // Both results start from the same marker, so equality alone would also hold if neither call
    // wrote. The inequality with the marker below rules that out.
    std::vector<float> a(length, kUntouched), b(length, kUntouched);
    HUX_SpectrumAnalyzerGetSpectrumInterleaved(viaLayer, a.data());
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(direct, b.data()), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, std::vector<float>(length, kUntouched));

    std::vector<float> ca(81, kUntouched), cb(81, kUntouched);
    HUX_SpectrumAnalyzerCalculateAmbisonicCoefficients(viaLayer, 0.2f, 0.7f, -0.4f, ca.data());
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(direct, 0.2f, 0.7f, -0.4f, cb.data()),
              0);
    EXPECT_EQ(ca, cb);
    // At this point a and b still hold equal spectra from the earlier step. Without the refill, a
    // layer call that did nothing would leave a with plausible old data.
    std::fill(a.begin(), a.end(), kUntouched);
    std::fill(b.begin(), b.end(), kUntouched);
    HUX_SpectrumAnalyzerGetSpectrumAmbisonic(viaLayer, ca.data(), a.data());
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(direct, cb.data(), b.data()), 0);
    EXPECT_EQ(a, b);

    // After a reset the layer's analyzer answers like a fresh one.
    kyrAudioSpectrumAnalyzer fresh = nullptr;
    // The comparison analyzer has received no samples. Equality with it means that nothing of the
    // 700 frames remains visible in the reset one.
    ASSERT_EQ(kyrAudio_CreateSpectrumAnalyzer(channels, window, overlap, &fresh), 0);
    HUX_ResetSpectrumAnalyzer(viaLayer);
    HUX_SpectrumAnalyzerGetSpectrumInterleaved(viaLayer, a.data());
    ASSERT_EQ(kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(fresh, b.data()), 0);
    EXPECT_EQ(a, b);

    // The analyzer made through the layer is destroyed through the layer, and the other two
    // through the interface that created them.
    HUX_DestroySpectrumAnalyzer(viaLayer);
    kyrAudio_DestroySpectrumAnalyzer(direct);
    kyrAudio_DestroySpectrumAnalyzer(fresh);
    // Refusals are the interface's own; nothing crashes.
    HUX_DestroySpectrumAnalyzer(nullptr);
    HUX_ResetSpectrumAnalyzer(nullptr);
    HUX_SpectrumAnalyzerProcessBufferInterleaved(nullptr, block.data(), frames);
    HUX_CreateSpectrumAnalyzer(0, window, overlap, &viaLayer);
}

namespace
{
// A room answered by the test: every ray hits 3 m out along its direction, facing back.
int gRaycasts = 0;
void raycast(kyrVector3f origin, kyrVector3f direction, kyrVector3f* hit, kyrVector3f* normal)
{
    ++gRaycasts;
    // The hit is 3 m away only if the direction has unit length. From the origin along (0, 0, -1)
    // it is (0, 0, -3), with normal (0, 0, 1).
    hit->x = origin.x + 3 * direction.x;
    hit->y = origin.y + 3 * direction.y;
    hit->z = origin.z + 3 * direction.z;
    normal->x = -direction.x;
    normal->y = -direction.y;
    normal->z = -direction.z;
}
} // namespace

TEST_F(HostLayerPassThrough, RoomAnalyzerCallsReachTheContext)
{
    HUX_AssignRayCastCallback(raycast);
    HUX_UpdateRoomModel();
    // One update casts ten rays, which is why the arrays below have ten entries. The callback must
    // be assigned first, or there would be nothing to count.
    EXPECT_EQ(gRaycasts, 10);
    kyrVector3f points[10], normals[10], direct[10], directNormals[10];
    HUX_GetRaycastHits(points, normals, 10);
    ASSERT_EQ(kyrAudio_GetRaycastHits(context, direct, directNormals, 10), 0);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(points[i].x, direct[i].x);
        EXPECT_EQ(points[i].z, direct[i].z);
        EXPECT_EQ(normals[i].y, directNormals[i].y);
        // Each cached hit lies 3 m from the listener at the origin.
        EXPECT_NEAR(points[i].x * points[i].x + points[i].y * points[i].y + points[i].z * points[i].z, 9.0f,
                    1e-3f);
    }
    float dims[3], coefs[6], directDims[3], directCoefs[6];
    kyrVector3f position, directPosition;
    HUX_GetRoomDimensions(dims, coefs, &position);
    ASSERT_EQ(kyrAudio_GetRoomDimensions(context, directDims, directCoefs, &directPosition), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dims[i], directDims[i]);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(coefs[i], directCoefs[i]);
    EXPECT_EQ(position.x, directPosition.x);

    // Removing the callback stops the rays.
    HUX_AssignRayCastCallback(nullptr);
    // The total must still be 10 after this update, which also shows that updating without a
    // callback is permitted.
    HUX_UpdateRoomModel();
    EXPECT_EQ(gRaycasts, 10);
}

TEST_F(HostLayerPassThrough, SphericalHarmonicProjectionOnlyForATakenInstance)
{
    HUXSpatializerInstance* c = HUX_GetAvailableSpatializerInstance();
    // A volumetric source publishes spherical-harmonic coefficients when it renders.
    ASSERT_EQ(HUX_SetSoundPositionXYZ(c, 1, 0, -1, 1), 0);
    ASSERT_EQ(HUX_SetSourceRadius(c, 0.8f), 0);
    kyrtest::Samples in(512), out(1024);
    huxtest::fillNoise(in.data(), 512, 4);
    uint32_t status = 0;
    // The projection below reads what this render leaves in the source, so position and radius
    // have to be set before it, and it has to come before the projection.
    ASSERT_EQ(HUX_SpatializeInterleaved(c, 0, &status, in.data(), out.data(), 1, 1), 0);
    std::vector<float> coefs(81);
    huxtest::fillNoise(coefs.data(), 81, 6);
    // The two results start at different values, so they can be equal only if at least one call
    // wrote its output.
    float got = kUntouched, expected = 0;
    HUX_CalculateSphericalHarmonicProjection(c, coefs.data(), &got);
    ASSERT_EQ(
        kyrAudio_CalculateSphericalHarmonicProjection(context, c->cas_soundIndex, coefs.data(), &expected),
        0);
    EXPECT_EQ(got, expected);
    // A projection of zero would also match if the source had published nothing. A non-zero result
    // shows that there were coefficients to project.
    EXPECT_NE(expected, 0.0f);

    HUXSpatializerInstance foreign = *c;
    // Three kinds of instance must be refused: a pool entry that is not taken, a copy of a taken
    // one at an address outside the pool, and null. The output must keep its marker for each.
    for (HUXSpatializerInstance* bad : {HUX_IndexToSpatializerInstance(kPoolSize - 1), &foreign,
                                        static_cast<HUXSpatializerInstance*>(nullptr)})
    {
        float untouched = kUntouched;
        HUX_CalculateSphericalHarmonicProjection(bad, coefs.data(), &untouched);
        EXPECT_EQ(untouched, kUntouched);
    }
}
